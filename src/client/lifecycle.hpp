#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/done.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/runtime_logger.hpp"
#include "requests/registry.hpp"
#include "shell/shell.hpp"
#include "trusted/manager.hpp"

namespace caldrix {
class BlockingPool;
enum class BlockingKind : std::size_t;
}
namespace caldrix::forward {
class TunnelService;
}
namespace caldrix::portal {
class Client;
}

namespace caldrix::client {

class ItemServices;
class WindowNotices;

// Where the back end hands what it learns to the rest of the application.
struct LifecycleHooks {
  // The page's removal, for the loopback API.
  std::function<void(const std::string& uuid, const std::string& objId)> removeRequest;
  // A forward or trusted connection of a request ended by itself.
  std::function<void(const std::string& uuid, const std::string& objId,
                     const std::optional<Error>& err)>
      connectionClosed;
  // The host layer's file errors.
  std::function<void(const std::string& kind, const std::string& uuid, const std::string& objId,
                     const std::string& path, const std::string& message)>
      mountError;
  // Whether the user allows a portal outside the administrator's list.
  std::function<boost::asio::awaitable<bool>(std::string origin)> askPortalApproval;
  // Handed the port-forward service when start-up has made it.
  std::function<void(std::weak_ptr<forward::TunnelService>)> onForwards;
  // A trusted connection's stream was lost or came back; on the
  // connection's own thread, so it must return quickly.
  std::function<void(const std::string& uuid, const std::string& objId,
                     const trusted::LinkStatus& link)>
      linkChanged;
};

// What the application's start-up left: a fatal error, or the warnings
// the window shows.
struct InitOutcome {
  std::optional<Error> fatal;
  std::vector<Error> warnings;
};

// The client's back end from start-up to shutdown: the I/O threads, the
// blocking pool, the request queue and the loopback API, the portal
// client, the request workers, the trusted-connection manager and the
// outcome of initialisation.
//
// Its end is ordered (see ~Lifecycle); whatever it refers to (the logger,
// the notices, the item services, the registry) must outlive it.
class Lifecycle {
 public:
  Lifecycle(const log::Logger& logger, log::RuntimeLogger& events, WindowNotices& notices,
            ItemServices& items, std::shared_ptr<requests::Registry> registry,
            std::string appName, std::string appVersion, LifecycleHooks hooks);
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Makes the I/O threads and the blocking pool: work can be posted from here on.
  void Prepare();
  // The rest of start-up, after Prepare: the API listens, then the portal
  // client, the port forwards, the host layer and the request workers
  // start. When the API cannot listen, the exit status is 1 and the shell quits.
  void Start(shell::Shell& shell);
  // Ends the application context, waits for the workers and stops the API,
  // the portal client and what every item holds.
  void Shutdown();

  // Back-end initialisation, once; FailInit records a fatal start-up error instead.
  void InitBackend();
  void FailInit(const Error& err);
  // Closed when initialisation has ended, failed or not.
  const Done& InitDone() const { return initDone_; }
  InitOutcome Outcome() const;

  // The application context: closed by Shutdown.
  const Done& AppDone() const { return ctx_; }
  // Waits `d`; false when the application ends first.
  boost::asio::awaitable<bool> Pause(std::chrono::nanoseconds d);

  // Runs `f` on the I/O threads, or at once before Prepare.
  void Post(std::function<void()> f);
  // Runs `f` on the blocking pool as `kind`, or at once before Prepare.
  void PostBlocking(BlockingKind kind, std::function<void()> f);
  // The blocking pool, Prepare to the end of the lifecycle; null before Prepare.
  // Tasks keep no share of it: the runtime alone ends it, before its io_contexts.
  BlockingPool* Pool() const;
  // Runs `f` on the blocking pool as `kind` and resumes when it is done.
  boost::asio::awaitable<void> RunBlocking(BlockingKind kind, std::function<void()> f);
  // Starts `task` on the I/O threads and calls `ended` when it has ended,
  // whichever way; nothing before Prepare.
  void Spawn(boost::asio::awaitable<void> task, std::function<void()> ended);

  // Holds a started trusted connection for its item, so that the item's
  // stop closes it, and watches for it to end by itself.
  void TrackTrusted(const std::string& uuid, const std::string& objId,
                    std::shared_ptr<trusted::Tunnel> tunnel);
  // Whether trusted connections can be made, and why not; nullopt before start-up.
  std::optional<std::pair<bool, std::string>> TrustedAvailable();

  // "production" until start-up asks the shell.
  const std::string& EnvType() const { return envType_; }
  // The loopback API's bound port once it listens, else 0.
  std::uint16_t ApiPort() const;
  // The process's exit status: not 0 when start-up could not go on.
  int ExitStatus() const { return exitStatus_; }

 private:
  // Start-up steps; false when the step failed and start-up stops.
  bool startApiServer();
  void stopApiServer();
  void logClientCertificate();
  bool startPortalClient();
  void startForwards();
  void startTrusted();
  void startWorkers();

  boost::asio::awaitable<void> takeRequests();
  boost::asio::awaitable<void> runRequest(requests::RequestPtr request);
  void startWatching(const std::string& uuid, const std::string& objId,
                     std::shared_ptr<trusted::Tunnel> tunnel);
  // Waits for the trusted connection to end; an end the client did not ask
  // for is reported through hooks.connectionClosed.
  boost::asio::awaitable<void> watchTrusted(std::string uuid, std::string objId,
                                            std::shared_ptr<trusted::Tunnel> tunnel);

  struct Runtime;

  const log::Logger& logger_;
  log::RuntimeLogger& events_;
  WindowNotices& notices_;
  ItemServices& items_;
  std::shared_ptr<requests::Registry> registry_;
  const std::string appName_;
  const std::string appVersion_;
  LifecycleHooks hooks_;
  std::string envType_ = "production";

  Done ctx_;
  std::unique_ptr<Runtime> rt_;
  WaitGroup workerWg_;
  std::unique_ptr<trusted::Manager> trusted_;
  std::shared_ptr<portal::Client> portalClient_;

  Once initOnce_;
  Done initDone_;
  mutable std::mutex initMu_;
  std::optional<Error> initErr_;
  std::vector<Error> initNonFatal_;
  std::atomic<int> exitStatus_{0};
};

}  // namespace caldrix::client
