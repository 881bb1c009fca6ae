#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "api/api_types.hpp"
#include "api/server.hpp"
#include "core/concurrent_map.hpp"
#include "core/blocking_pool.hpp"
#include "requests/registry.hpp"

namespace caldrix::api {

namespace asio = boost::asio;

struct ServerCallbacks {
  RemoveRequestCallback RemoveRequestFunc;
  VersionFallbackCallback OnVersionCheckFallback;
  VersionNotCompatibleCallback OnVersionCheckNotCompatible;
};

struct CompatibilityCheck {
  bool compatible = false;
  std::string min;
  std::string max;
  std::optional<Error> error;
};

// Everything behind the listener: the route table, the gate and the
// handlers. It knows nothing of sockets, so it can be driven directly.
class ServerCore {
 public:
  using Handler =
      std::function<asio::awaitable<void>(const ApiRequest&, ApiResponse&, const log::Logger&)>;

  ServerCore(ServerConfig config, requests::Registry& registry, ServerCallbacks callbacks,
             records::RequestQueue& queue, asio::any_io_executor io);
  ~ServerCore();

  // Routes one call: the table's handler behind the gate, or 404.
  asio::awaitable<void> Dispatch(const ApiRequest& req, ApiResponse& res);

  const log::Logger& logger() const { return config_.logger; }

  // The gate around one route's handler.
  asio::awaitable<void> checkVersionAndOs(const Handler& handler, const ApiRequest& req,
                                          ApiResponse& res, const log::Logger& log);
  asio::awaitable<CompatibilityCheck> checkVersionCompatibility(const std::string& version);

  Handler makeBulkHandler(std::string kind, records::RequestQueue& queue);
  // The bulk intake itself; it never waits.
  void bulkIntake(const std::string& kind, records::RequestQueue& queue, const ApiRequest& req,
                  ApiResponse& res, const log::Logger& log);

  asio::awaitable<void> handleBrowser2ClientCommunication(const ApiRequest& req, ApiResponse& res,
                                                          const log::Logger& log);
  asio::awaitable<void> handleCheckDriveStatus(const ApiRequest& req, ApiResponse& res,
                                               const log::Logger& log);
  asio::awaitable<void> handleCheckP2PStatus(const ApiRequest& req, ApiResponse& res,
                                             const log::Logger& log);
  asio::awaitable<void> handleDriveUnmount(const ApiRequest& req, ApiResponse& res,
                                           const log::Logger& log);
  asio::awaitable<void> handleP2PDisconnect(const ApiRequest& req, ApiResponse& res,
                                            const log::Logger& log);

  std::pair<std::string, bool> getUUIDByObjId(const std::string& objId) const;

 private:
  asio::awaitable<void> handleStatus(const char* kind, const char* addressKey,
                                     const ApiRequest& req, ApiResponse& res,
                                     const log::Logger& log);
  asio::awaitable<void> handleRemoval(const ApiRequest& req, ApiResponse& res,
                                      const log::Logger& log);
  void registerRoutes(records::RequestQueue& queue);

  ServerConfig config_;
  asio::any_io_executor io_;
  requests::Registry& registry_;
  ServerCallbacks callbacks_;
  ConcurrentMap<std::string, CachedCompatibilityResult> versionCache_;
  // One lookup in flight per version; its waiters read `check` once `done`.
  struct VersionLookup {
    Done done;
    CompatibilityCheck check;
  };
  std::mutex lookupsMu_;
  std::map<std::string, std::shared_ptr<VersionLookup>, std::less<>> lookups_;
  std::map<std::string, Handler, std::less<>> routes_;
  // Blocking work runs here, never on the I/O threads: lookups (libcurl)
  // and removals (unmounts) are kinds of their own, so neither waits for
  // the other. Last, so a pool of its own finishes its work first.
  std::shared_ptr<BlockingPool> blocking_;
};

// Versions are short texts ("5.1.0"); the cache and the lookups in flight
// are bounded so that made-up versions cannot grow either without end.
inline constexpr std::size_t kMaxVersionLength = 64;
inline constexpr std::size_t kMaxCachedVersions = 256;
inline constexpr std::size_t kMaxVersionLookups = 16;

// A fresh request UUID: SHA-256 of the time in nanoseconds as 64 hex
// digits. Two calls never see the same time, even within one nanosecond.
std::string NewRequestUUID();

}  // namespace caldrix::api
