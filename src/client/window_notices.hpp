#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foreground_throttle.hpp"
#include "client/portal_questions.hpp"
#include "core/done.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "shell/shell.hpp"

namespace caldrix::client {

// What reaches the user through the window: events for the page, raising the
// window, the version gate's dialogs and the portal questions, each limited
// in how often it may interrupt.
class WindowNotices {
 public:
  using Clock = ForegroundThrottle::Clock;

  // `logger` must outlive this object.
  WindowNotices(const log::Logger& logger, std::function<Clock::time_point()> clock);

  // The window from start-up on; after Detach nothing reaches it, since
  // request tasks may outlive it.
  void Attach(shell::Shell& shell);
  void Detach();
  // Runs `f` on the window while it is attached.
  template <typename F>
  void WithShell(F&& f) const {
    std::shared_lock lock(shellMu_);
    if (shell::Shell* s = shell_.load(); s != nullptr) f(*s);
  }

  // Emits an event with positional values to the page.
  void Emit(const std::string& name, nlohmann::json values);
  // At most once a minute; true when the window may rise now.
  bool AllowForeground();
  void BringToForeground();

  // The loopback API's version-gate findings, shown as dialogs.
  void OnVersionCheckFallback(const std::string& version, const Error& err);
  void OnVersionCheckNotCompatible(const std::string& version, const std::string& min,
                                   const std::string& max, const Error& err);

  // Whether a page is there to answer questions.
  bool CanAskUser() const;
  // Asks the page whether `origin` may use the client; false on a refusal,
  // the time-out or when `appDone` closes.
  boost::asio::awaitable<bool> AskPortal(std::string origin, Done appDone);
  // The page's answer to question `id`; false when it is not open.
  bool AnswerPortal(std::uint64_t id, bool allow);
  // Shows the open questions again to a page that loaded anew.
  void ShowOpenQuestions();

 private:
  // One dialog per kind per minute, with the window raised.
  void showVersionDialog(const nlohmann::json& dialog, const std::string& severity);
  void showPortalQuestion(std::uint64_t id, const std::string& origin);

  const log::Logger& logger_;
  std::function<Clock::time_point()> clock_;
  std::atomic<shell::Shell*> shell_{nullptr};
  // Held (shared) while the window is used; Detach takes it exclusively.
  mutable std::shared_mutex shellMu_;
  ForegroundThrottle foreground_;
  NoticeThrottle versionDialogs_;
  PortalQuestions portalQuestions_;
};

}  // namespace caldrix::client
