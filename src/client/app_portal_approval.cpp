#include "client/app.hpp"
#include "core/blocking_pool.hpp"
#include "requests/portal_approval.hpp"

namespace caldrix::client {

namespace asio = boost::asio;

asio::awaitable<bool> App::askPortalApproval(std::string origin) {
  if (!notices_.CanAskUser()) co_return false;
  if (settings_.IsPortalApproved(origin)) co_return true;
  auto question = notices_.AskPortal(origin, lifecycle_.AppDone());
  const bool allowed = co_await std::move(question);
  if (allowed) {
    // Writes the settings file: on the blocking pool, not the I/O thread.
    auto remembering = lifecycle_.RunBlocking(BlockingKind::kFiles, [this, &origin] { settings_.RememberPortal(origin); });
    co_await std::move(remembering);
  }
  co_return allowed;
}

}  // namespace caldrix::client
