/*
 * Holds the `App` methods that serve the page. They answer info and capability queries and push
 * the start-up state each time the page reports it is ready. They also ask before the window
 * closes and react to a second launch and to mount errors. `pushUIState` waits for start-up to
 * finish or for shutdown. It then sends alerts, capabilities and the two phase events, with a
 * configured pause before each phase, and stops as soon as a pause returns false.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/app.hpp"
#include "client/live_details.hpp"
#include "rclonerc/mount_error_kinds.hpp"
#include "core/text.hpp"
#include "osmanager/os_manager.hpp"

namespace caldrix::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

AppInfo App::GetAppInfo() const { return {appName_, appVersion_, docs_, logPath_, eula_}; }

std::string App::GetOS() const { return "linux"; }

Capabilities App::GetCapabilities() {
  Capabilities caps;
  caps.OS = GetOS();
  caps.EnvType = lifecycle_.EnvType();
  // `Nat` and `NatReason` are set only when `TrustedAvailable` returns a value; otherwise they
  // keep their defaults.
  if (auto trusted = lifecycle_.TrustedAvailable()) std::tie(caps.Nat, caps.NatReason) = *trusted;
  // Without an OS manager, the shared-folder fields keep their defaults.
  if (auto host = items_.OsManager()) {
    const osmanager::SharedFoldersState state = host->SharedFoldersStatus();
    caps.SharedFolders = state.available;
    caps.SharedFoldersFallback = state.fallback;
    caps.SharedFoldersReason = state.reason;
  }
  // Reduced means exactly that trusted connections are not available.
  caps.Reduced = !caps.Nat;
  return caps;
}


void App::startUIBridge(shell::Shell& shell) {
  // Each "ui-ready" (also after a reload of the page) gets its own push.
  shell.On("ui-ready", [this](const json&) {
    // A push is spawned for every "ui-ready", so after quick reloads several pushes may be running
    // at once.
    lifecycle_.Spawn(pushUIState(), options_.onUiPushEnded);
    // A reloaded page has lost its portal questions, so the open ones are shown again.
    notices_.ShowOpenQuestions();
  });
  settings_.Load();
}

asio::awaitable<void> App::pushUIState() {
  auto ready = co_await (lifecycle_.InitDone().AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
                         lifecycle_.AppDone().AsyncWait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the app closed before start-up finished, so nothing is pushed.
  if (ready.index() == 1) co_return;

  const InitOutcome init = lifecycle_.Outcome();
  // A fatal start-up sends one generic alert and no capabilities or phases.
  if (init.fatal) {
    emit("alert", json::array({{{"msg", "Error obtaining info"}, {"type", "error"}}}));
    co_return;
  }
  for (const Error& w : init.warnings) {
    emit("alert", json::array({{{"msg", w.Text()}, {"type", "warning"}}}));
  }

  const Capabilities caps = GetCapabilities();
  logger_.Info("runtime capabilities", {{"os", caps.OS},
                                        {"envType", caps.EnvType},
                                        {"nat", caps.Nat},
                                        {"natReason", caps.NatReason},
                                        {"sharedFolders", caps.SharedFolders},
                                        {"sharedFoldersFallback", caps.SharedFoldersFallback},
                                        {"reduced", caps.Reduced}});
  emit("capabilities", json::array({ToJson(caps)}));

  // A false `Pause` ends the push before the next phase event.
  if (!co_await lifecycle_.Pause(options_.firstPhasePause)) co_return;
  emit("phase", json::array({1, "windows"}));
  if (!co_await lifecycle_.Pause(options_.secondPhasePause)) co_return;
  emit("phase", json::array({2}));
}

bool App::beforeClose(shell::Shell& shell) {
  std::string message = "Are you sure you want to close and terminate Caldrix Client?";
  // Figures of the last refresh: the question must not wait on the mount daemon.
  if (const std::string waiting = WaitingFilesNotice(liveDetails_ ? liveDetails_->WaitingFiles() : 0);
      !waiting.empty()) {
    message += "\n\n" + waiting;
  }
  auto choice = shell.MessageDialog({.type = "question",
                                     .title = "Terminate Caldrix Client",
                                     .message = message,
                                     .buttons = {"Cancel", "Terminate"},
                                     .defaultButton = "Terminate",
                                     .cancelButton = "Cancel"});
  // A dialog that cannot be shown must not trap the user in the window.
  if (!choice) return false;
  const std::string answer = text::ToLower(*choice);
  // Returning true keeps the window open. For example, "Cancel" keeps it open, while "Terminate"
  // (in any case), "yes" or "ok" let it close.
  return !(answer == "terminate" || answer == "yes" || answer == "ok");
}

void App::onSecondInstanceLaunch(const std::vector<std::string>& args,
                                 const std::string& workingDir) {
  logger_.Debug("Second instance launched", {{"args", text::Join(args, ",")}, {"workingDir", workingDir}});
  notices_.WithShell([](shell::Shell& s) {
    s.Unminimise();
    s.Show();
  });
  // `args` is copied into the posted task because the reference does not outlive this call; the
  // event is sent from the application's tasks.
  lifecycle_.Post([this, args] { emit("launchArgs", json::array({args})); });
}

void App::onMountError(const std::string& kind, const std::string& uuid,
                       const std::string& objId, const std::string& path,
                       const std::string& message) {
  // A lost mount is logged and its item marked failed, instead of a "webdav-error" event being
  // sent.
  if (kind == rclonerc::kMountLostKind) {
    logger_.Error("Shared folder lost with the mount daemon",
                  {{"uuid", uuid}, {"objId", objId}, {"mountPoint", path}, {"error", message}});
    // Without an objId the loss cannot be pinned to one item; marking the
    // whole request would be wrong.
    if (!objId.empty()) markFailed(uuid, objId, message);
    return;
  }
  emit("webdav-error", json::array({uuid, objId, path, message}));
  // The window comes forward only when the notices allow it.
  if (notices_.AllowForeground()) notices_.BringToForeground();
}

}  // namespace caldrix::client
