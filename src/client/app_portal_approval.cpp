#include <algorithm>

#include "client/app.hpp"
#include "client/app_runtime.hpp"
#include "requests/portal_approval.hpp"

namespace caldrix::client {

namespace asio = boost::asio;

asio::awaitable<bool> App::askPortalApproval(std::string origin) {
  if (!notices_.CanAskUser()) co_return false;
  {
    std::lock_guard lock(settingsMu_);
    const auto& known = settings_.ApprovedPortals;
    if (std::find(known.begin(), known.end(), origin) != known.end()) co_return true;
  }
  auto question = notices_.AskPortal(origin, ctx_);
  const bool allowed = co_await std::move(question);
  if (allowed) {
    // Writes the settings file: on the blocking pool, not the I/O thread.
    auto remembering = rt_->blocking->Run(BlockingKind::kFiles, [this, &origin] { rememberPortal(origin); });
    co_await std::move(remembering);
  }
  co_return allowed;
}

void App::rememberPortal(const std::string& origin) {
  std::lock_guard lock(settingsMu_);
  auto& known = settings_.ApprovedPortals;
  if (std::find(known.begin(), known.end(), origin) != known.end()) return;
  known.push_back(origin);
  if (known.size() > kMaxRememberedPortals) known.erase(known.begin());
  if (auto st = persistSettingsLocked(); !st) {
    logger_.Warn("Portal approval not saved: it holds for this run only",
                 {{"origin", origin}, {"error", st.error()}});
  }
}

}  // namespace caldrix::client
