#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/records.hpp"
#include "common/runtime_logger.hpp"
#include "core/concurrent_map.hpp"
#include "core/done.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "shell/shell.hpp"

namespace caldrix {
class IoRunner;
}
namespace caldrix::httpvalidator {
class Client;
}
namespace caldrix::osmanager {
class OsManager;
}

namespace caldrix::client {

using RequestPtr = std::shared_ptr<common::Browser2ClientRequest>;

// Where the log goes, decided once from the start time.
struct LogLocation {
  std::string dir;   // <tmp>/CaldrixClient/DD-MM-YYYY
  std::string path;  // <dir>/cxclient_YYYYMMDD.log
};
LogLocation LogLocationFor(const std::string& tempDir, std::chrono::system_clock::time_point now);
// $TMPDIR, else /tmp.
std::string TempDir();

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

// The client's application object: owns the shared request maps, the
// components and the lifecycle the window shell drives.
class App : public common::RuntimeLogger {
 public:
  // Creates the log and the app, or ends the process with status 1.
  static std::unique_ptr<App> NewApp();
  ~App() override;

  // The options record for the window shell.
  shell::Options WindowOptions();

  // Hooks called by the shell.
  void startup(shell::Shell& shell);
  void domready(shell::Shell& shell);
  void shutdown(shell::Shell& shell);

  // Back-end initialisation, once; failInit records a fatal start-up error.
  void initBackend();
  void failInit(const Error& err);
  // Waits `d`; false when the application ends first.
  boost::asio::awaitable<bool> pause(std::chrono::nanoseconds d);

  // RuntimeLogger
  void Log(log::Level level, std::string_view message, log::Attrs attrs) override;
  void SendEvent(const std::string& name, nlohmann::json data) override;

  // Emits an event with positional values to the page.
  void emit(const std::string& name, nlohmann::json values);

  const log::Logger& logger() const { return logger_; }
  const std::string& logPath() const { return logPath_; }
  const std::string& appName() const { return appName_; }
  const std::string& appVersion() const { return appVersion_; }
  const Done& initDone() const { return initDone_; }
  const Done& appDone() const { return ctx_; }
  std::optional<Error> initErr() const;

  ConcurrentMap<std::string, RequestPtr>& activeRequestsMap() { return activeRequestsMap_; }
  ConcurrentMap<std::string, std::string>& objIDToUUIDMap() { return objIDToUUIDMap_; }

  // Flushes and closes the log file; records after it go to stdout only.
  void closeLog();

  // Shows the window and lifts it above the others once.
  void bringAppToForeground();
  const std::shared_ptr<httpvalidator::Client>& httpClient() const { return httpClient_; }

 private:
  App() = default;

  boost::asio::awaitable<void> validateWithServer();
  boost::asio::awaitable<void> runRequest(RequestPtr request);
  // Start-up steps for the configuration folder and the portal client;
  // false when the client cannot be built (initialisation has failed).
  void logClientCertificate();
  bool startHttpClient();
  void writeLog(log::Level level, std::string_view msg, log::Attrs attrs) const;

  struct Runtime;
  std::unique_ptr<Runtime> rt_;

  Done ctx_;  // the application context: closed by shutdown
  log::Logger logger_;
  std::shared_ptr<log::FdSink> fileSink_;
  std::string logBasePath_;
  std::string logPath_;
  ConcurrentMap<std::string, RequestPtr> activeRequestsMap_;
  ConcurrentMap<std::string, std::string> objIDToUUIDMap_;
  WaitGroup workerWg_;
  std::string envType_ = "production";
  Once initOnce_;
  Done initDone_;
  mutable std::mutex initMu_;
  std::optional<Error> initErr_;
  std::vector<Error> initNonFatal_;
  std::string appName_;
  std::string appVersion_;
  std::string docs_;
  std::string eula_;
  std::atomic<shell::Shell*> shell_{nullptr};
  std::shared_ptr<httpvalidator::Client> httpClient_;
  std::shared_ptr<osmanager::OsManager> osManager_;
};

}  // namespace caldrix::client
