#pragma once

// The agent's socket server: the listener in a root-owned folder, the accept
// loop with its connection limit, the four tunnel slots and the orderly stop.

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "agent/adapters.hpp"
#include "core/done.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "p2p/trusted_tunnel.hpp"
#include "vpnipc/records.hpp"

namespace caldrix::agent {

class ConnHandler;

inline constexpr int kMaxConnections = 8;
// One local user cannot take every place: other users' clients still get in.
inline constexpr int kMaxConnectionsPerUser = 4;
inline constexpr int kTunnelSlots = 4;

struct ServerOptions {
  std::string socketPath;  // empty: the protocol's default (or its override)
  std::shared_ptr<Adapters> adapters;  // null: the Linux adapters
};

class Server {
 public:
  Server(log::Logger logger, std::string envType, std::string version,
         p2p::TrustedTunnelStarter starter, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Cleans up orphan adapters, listens and starts accepting. Fails when the
  // socket cannot be served (another agent serves it, unsafe folder).
  Status Start();
  // Stops accepting, ends every connection (and with it every tunnel) and
  // waits for all of it.
  void Shutdown();

  Result<std::pair<int, std::string>> allocIface();
  void freeIface(int idx);
  void removeConn(const ConnHandler* handler);
  // Every connection and its tunnels, for the administrator's status view.
  vpnipc::AdminStatusResult Snapshot();

  const log::Logger& logger() const { return logger_; }
  const std::string& version() const { return version_; }
  const p2p::TrustedTunnelStarter& starter() const { return starter_; }
  const std::string& socketPath() const { return socketPath_; }
  // Counts tasks that Shutdown waits for (connections and tunnel watches).
  WaitGroup& tasks() { return wg_; }

 private:
  void cleanupOrphanAdapters();
  void acceptLoop(int listenFd, int wakeFd);

  log::Logger logger_;
  std::string envType_;
  std::string version_;
  p2p::TrustedTunnelStarter starter_;
  std::string socketPath_;
  std::shared_ptr<Adapters> adapters_;

  std::mutex mu_;
  int wakeFd_ = -1;  // wakes the accept loop at shutdown
  int lockFd_ = -1;
  std::set<std::shared_ptr<ConnHandler>> conns_;
  std::array<bool, kTunnelSlots> ifaceUse_{};
  bool closing_ = false;
  bool listening_ = false;
  WaitGroup wg_;
  Once stopOnce_;
};

}  // namespace caldrix::agent
