/*
 * Sends everything the client shows the user through the attached shell window. Each use of the
 * window goes through WithShell under a shared lock, so once Detach has taken the lock exclusively
 * nothing reaches the window any more. Version dialogs and foreground raises are rate-limited
 * against the clock passed in. Portal questions are handled by portalQuestions_, which calls back
 * here to show a question and to tell the page it has closed.
 */
#include "client/window_notices.hpp"

#include "requests/portal_approval.hpp"

namespace caldrix::client {

// Both callbacks capture this, so portalQuestions_ relies on this object being alive. The second
// one tells the page that question id is closed.
WindowNotices::WindowNotices(const log::Logger& logger, std::function<Clock::time_point()> clock)
    : logger_(logger),
      clock_(std::move(clock)),
      portalQuestions_(
          [this](std::uint64_t id, const std::string& origin) { showPortalQuestion(id, origin); },
          [this](std::uint64_t id) { Emit("portal-approval-closed", nlohmann::json::array({id})); },
          std::chrono::minutes(2)) {}

void WindowNotices::Attach(shell::Shell& shell) { shell_.store(&shell); }

// Taking the lock exclusively makes this wait for every WithShell call in progress, so no caller
// uses the window after Detach returns.
void WindowNotices::Detach() {
  std::unique_lock lock(shellMu_);
  shell_.store(nullptr);
}

void WindowNotices::Emit(const std::string& name, nlohmann::json values) {
  WithShell([&](shell::Shell& s) { s.Emit(name, std::move(values)); });
}

bool WindowNotices::AllowForeground() { return foreground_.Allow(clock_()); }

// Raises the window unconditionally; the once-a-minute limit is checked only in AllowForeground.
void WindowNotices::BringToForeground() {
  WithShell([](shell::Shell& s) {
    s.Show();
    // Raised above other windows once, then ordinary again.
    s.SetAlwaysOnTop(true);
    s.SetAlwaysOnTop(false);
  });
}

void WindowNotices::showVersionDialog(const nlohmann::json& dialog, const std::string& severity) {
  // The throttle is keyed by the dialog's title, so a recent dialog of one kind does not hold back
  // a dialog of another kind.
  if (!versionDialogs_.Allow(dialog.value("title", ""), clock_())) {
    logger_.Info("Version dialog suppressed (shown recently)", {{"title", dialog.value("title", "")}});
    return;
  }
  Emit("dialog", nlohmann::json::array({dialog, severity}));
  BringToForeground();
}

bool WindowNotices::CanAskUser() const {
  bool canAsk = false;
  // With no window attached the lambda never runs, and the answer stays false.
  WithShell([&](shell::Shell& s) { canAsk = s.CanAskUser(); });
  return canAsk;
}

boost::asio::awaitable<bool> WindowNotices::AskPortal(std::string origin, Done appDone) {
  return portalQuestions_.Ask(std::move(origin), std::move(appDone));
}

bool WindowNotices::AnswerPortal(std::uint64_t id, bool allow) {
  return portalQuestions_.Answer(id, allow);
}

void WindowNotices::ShowOpenQuestions() { portalQuestions_.ShowOpen(); }

void WindowNotices::showPortalQuestion(std::uint64_t id, const std::string& origin) {
  logger_.Info("Asking the user to approve a portal", {{"origin", origin}, {"question", id}});
  // The page receives the question id, the origin and the question text; the id is what its answer
  // to AnswerPortal refers to.
  Emit("portal-approval", nlohmann::json::array({id, origin, requests::ApprovalQuestion(origin)}));
  BringToForeground();
}

}  // namespace caldrix::client
