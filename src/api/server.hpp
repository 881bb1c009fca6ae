#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "records/records.hpp"
#include "records/request_queue.hpp"
#include "core/done.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "api/compatibility.hpp"

namespace boost::asio {
class io_context;
}

namespace caldrix::requests {
class Registry;
}

namespace caldrix {
class BlockingPool;
}

namespace caldrix::api {

using records::RequestPtr;

inline constexpr const char* kDefaultListenAddr = "localhost:12345";

// Bounds on what pages can make the client hold: items in one bulk call,
// and requests active at once.
inline constexpr std::size_t kMaxBulkItems = 256;
inline constexpr std::size_t kMaxActiveRequests = 256;
// objIds one status call may ask for: one thread serves every page, and a
// body of 1 MiB could otherwise hold a quarter of a million, each answered
// with an entry ten times its size.
inline constexpr std::size_t kMaxStatusObjIds = 1024;

struct ServerConfig {
  log::Logger logger;
  std::string addr = kDefaultListenAddr;  // host:port; loopback only; port 0 picks one
  std::string appVersion;
  CompatSettings compat;
  // How long a message waits for its request task to take it.
  std::chrono::milliseconds messageHandOverLimit{60000};
  // Larger request bodies are refused with 413.
  std::size_t bodyLimit = 1 << 20;
  // A call must arrive whole within this time, and a reply be taken within
  // it; idle keep-alive connections close after it.
  std::chrono::milliseconds ioDeadline{30000};
  // Closed when the application ends: waiting hand-overs give up.
  Done appDone;
  // Where lookups and removals run; the server starts a pool of its own
  // when none is given.
  std::shared_ptr<BlockingPool> blocking;

  // Defaults with CALDRIX_API_ADDR, CALDRIX_COMPAT_URL, SSL_CERT_FILE and
  // SSL_CERT_DIR applied.
  static ServerConfig FromEnv(log::Logger logger, std::string appVersion, Done appDone);
};

using RemoveRequestCallback = std::function<void(const std::string& uuid, const std::string& objId)>;
using VersionFallbackCallback = std::function<void(const std::string& version, const Error& err)>;
using VersionNotCompatibleCallback =
    std::function<void(const std::string& version, const std::string& min, const std::string& max,
                       const Error& err)>;

// The loopback API: the eight routes behind the CORS headers and the version
// gate. Runs on the given io_context; blocking work (the compatibility
// lookup, removal) goes to the blocking pool.
class Server {
 public:
  // The registry holds the requests the intake admits; the server only
  // reads and removes through it.
  Server(boost::asio::io_context& io, ServerConfig config, requests::Registry& registry);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before Run.
  RemoveRequestCallback RemoveRequestFunc;
  VersionFallbackCallback OnVersionCheckFallback;
  VersionNotCompatibleCallback OnVersionCheckNotCompatible;

  // Binds the listener and serves in a task of its own; returns at once. A
  // listener that cannot be set up is logged and returned.
  Status Run(records::RequestQueue& queue);
  // Stops listening, closes idle connections and waits up to `grace` for
  // running handlers. Call it from outside the io_context's threads.
  Status Shutdown(std::chrono::milliseconds grace);
  // The bound port (0 before Run or after a failed Run).
  std::uint16_t Port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace caldrix::api
