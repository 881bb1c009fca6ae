#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/records.hpp"
#include "core/runtime_logger.hpp"
#include "requests/registry.hpp"
#include "core/error.hpp"
#include "core/file_sink.hpp"
#include "core/logger.hpp"
#include "osmanager/os_manager.hpp"
#include "client/item_services.hpp"
#include "client/lifecycle.hpp"
#include "client/user_settings.hpp"
#include "client/window_notices.hpp"
#include "client/ui_types.hpp"
#include "shell/shell.hpp"
namespace caldrix::client {
class LiveDetails;
}

namespace caldrix::client {

using records::RequestPtr;

// Where the log goes, decided once from the start time.
struct LogLocation {
  std::string dir;   // <tmp>/CaldrixClient/DD-MM-YYYY
  std::string path;  // <dir>/cxclient_YYYYMMDD.log
};
LogLocation LogLocationFor(const std::string& tempDir, std::chrono::system_clock::time_point now);

struct OpenedLog {
  LogLocation where;
  int fd = -1;
  // Why the usual folder was not used, when it was not.
  std::optional<Error> refused;
};
// Creates the log folders for this user alone and opens the day's file;
// when another user owns the usual folder, a per-user one is used.
Result<OpenedLog> OpenLogFile(const std::string& tempDir, std::chrono::system_clock::time_point now);
// The cause of OpenLogFile's error when no log folder could be made.
const Error& LogFolderError();

// Values read from the carried project configuration.
struct ProjectConfig {
  std::string appName;
  std::string appVersion;
  std::string docs;
};
// The document as the program carries it.
const std::string& ProjectConfigDocument();
// Reads name, info.productVersion and docs; `defaultDocs` when docs is absent.
Result<ProjectConfig> ParseProjectConfig(const std::string& document,
                                         const std::string& defaultDocs);
// The components notice shown by the About view.
const std::string& ComponentsNotice();

// What the App is made with; the defaults are the program's own.
struct AppOptions {
  // The clock of the window's throttles (dialogs, raising the window).
  std::function<ForegroundThrottle::Clock::time_point()> clock = ForegroundThrottle::Clock::now;
  // Handed the port-forward service when start-up has made it.
  std::function<void(std::weak_ptr<forward::TunnelService>)> onForwards;
  // The waits before the two "phase" events that follow each "ui-ready".
  std::chrono::milliseconds firstPhasePause{std::chrono::seconds(2)};
  std::chrono::milliseconds secondPhasePause{std::chrono::seconds(1)};
  // Called when the push that answers one "ui-ready" has ended, whichever way.
  std::function<void()> onUiPushEnded;
  // How often the cards' live figures are gathered while the page shows.
  std::chrono::milliseconds liveDetailsPeriod{std::chrono::seconds(2)};
};

// The client's application object, as the mains and the window shell use
// it: the page's calls and the window's hooks. Start-up, shutdown and the
// runtime belong to the Lifecycle, the window's notices and dialogs to
// WindowNotices, the user's settings to UserSettings, requests and their
// items to the registry, what an item holds to the item resources.
class App : public log::RuntimeLogger {
 public:
  // Creates the log and the app, or ends the process with status 1.
  static std::unique_ptr<App> NewApp(AppOptions options = {});
  ~App() override;

  // The options record for the window shell.
  shell::Options WindowOptions();

  // Hooks called by the shell.
  void startup(shell::Shell& shell);
  void domready(shell::Shell& shell);
  void shutdown(shell::Shell& shell);

  // RuntimeLogger
  void Log(log::Level level, std::string_view message, log::Attrs attrs) override;
  void SendEvent(const std::string& name, nlohmann::json data) override;

  const log::Logger& logger() const { return logger_; }
  const std::string& logPath() const { return logPath_; }

  // The one owner of the active requests and their items.
  requests::Registry& registry() { return *registry_; }

  // Flushes and closes the log file; records after it go to stdout only.
  void closeLog();

  // Bound methods: the page calls them by name (boundMethods() lists them).
  AppInfo GetAppInfo() const;
  Capabilities GetCapabilities();
  std::string GetOS() const;
  void OpenVolume(const std::string& uuid, const std::string& objId);
  void OpenVolumeAndSelectFile(const std::string& uuid, const std::string& objId,
                               const std::string& path);
  void OpenAndSelectLogFile();
  void RemoveRequest(const std::string& uuid, const std::string& objId);
  // The page's removal: run on the blocking pool, since it drains and
  // unmounts, while the call returns at once.
  void RemoveRequestInBackground(const std::string& uuid, const std::string& objId);

  // Window hooks: true from beforeClose keeps the window open.
  bool beforeClose(shell::Shell& shell);
  void onSecondInstanceLaunch(const std::vector<std::string>& args, const std::string& workingDir);
  // The host layer's file-error callback.
  void onMountError(const std::string& kind, const std::string& uuid, const std::string& objId,
                    const std::string& path, const std::string& message);

  // The host layer, the port-forward service and what each item holds.
  ItemServices& items() { return items_; }
  // A tunnel or trusted connection of a request closed by itself: marks
  // ERROR the request's items with `objId` (all when empty) and tells the
  // window, which is raised.
  void onConnectionCloseCallback(const std::string& uuid, const std::string& objId,
                                 const std::optional<Error>& err);
  // Events, dialogs and questions for the window.
  WindowNotices& notices() { return notices_; }
  // The settings file, the approved portals and autostart.
  UserSettings& settings() { return settings_; }
  // Start-up, shutdown, the runtime and the outcome of initialisation.
  Lifecycle& lifecycle() { return lifecycle_; }

 private:
  App(AppOptions options, const ProjectConfig& config);

  void writeLog(log::Level level, std::string_view msg, log::Attrs attrs) const;
  // Emits an event with positional values to the page.
  void emit(const std::string& name, nlohmann::json values);
  // Marks ERROR the request's items with `objId` (all when empty), tells
  // the window with `message` and raises it.
  void markFailed(const std::string& uuid, const std::string& objId, const std::string& message);
  // Emits "update-request" with the request's current items.
  void emitUpdate(const requests::RequestPtr& request, const std::string& message,
                  const std::optional<std::string>& objId);
  // Whether the user allows `origin` (a portal outside the administrator's
  // list) to receive this device's details: remembered answers first, then
  // a question in the window; false when no page can answer.
  boost::asio::awaitable<bool> askPortalApproval(std::string origin);

  std::map<std::string, shell::BoundMethod> boundMethods();
  // The cards' live figures, refreshed while the page shows (from startup).
  void startLiveDetails(shell::Shell& shell);
  // A trusted connection's stream was lost or is back: logged, and the
  // cards hear of it at once.
  void onTrustedLink(const std::string& uuid, const std::string& objId,
                     const trusted::LinkStatus& link);
  // Subscribes the page's "ui-ready" and loads the settings (from startup).
  void startUIBridge(shell::Shell& shell);
  boost::asio::awaitable<void> pushUIState();
  void openVolumeAt(const std::string& uuid, const std::string& objId,
                    const std::string& directory, const std::string& fileName);

  AppOptions options_;
  log::Logger logger_;
  WindowNotices notices_;
  UserSettings settings_;
  ItemServices items_;
  std::shared_ptr<log::FileSink> fileSink_;
  std::string logPath_;
  std::shared_ptr<requests::Registry> registry_ = std::make_shared<requests::Registry>();
  std::string appName_;
  std::string appVersion_;
  std::string docs_;
  std::string eula_;
  // Last, so that it ends first: its end stops every task that refers to
  // the members above.
  std::shared_ptr<LiveDetails> liveDetails_;  // set by startup
  Lifecycle lifecycle_;
};

}  // namespace caldrix::client
