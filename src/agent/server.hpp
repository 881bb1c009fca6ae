#pragma once

// The agent's socket server: the listener in a root-owned folder, the accept
// loop with its connection limits, the four tunnel slots, the per-user start
// buckets and the orderly stop.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "agent/adapters.hpp"
#include "agent/token_bucket.hpp"
#include "core/done.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/thread_set.hpp"
#include "trusted/tunnel.hpp"
#include "agent_protocol/records.hpp"
#include "agent_protocol/stream.hpp"

namespace caldrix::agent {

class ConnHandler;

inline constexpr int kMaxConnections = 8;
// One local user cannot take every place: other users' clients still get in,
// and the last place is root's alone.
inline constexpr int kMaxConnectionsPerUser = 4;
inline constexpr int kTunnelSlots = 4;
// Slots one ordinary user may hold; the last free slot is root's alone.
inline constexpr int kTunnelSlotsPerUser = 2;
// A greeted connection without tunnels that says nothing for this long is
// let go, so idle clients cannot hold the places.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{600};
inline constexpr const char* kIdleTimeoutEnv = "CALDRIX_AGENT_IDLE_TIMEOUT";

// $CALDRIX_AGENT_IDLE_TIMEOUT in whole seconds (1 to 86400) when set and
// valid, else the default.
std::chrono::milliseconds IdleTimeoutFromEnv();

// Who is at the other end of a connection; an error when that cannot be told.
using PeerLookup = std::function<Result<agent_protocol::PeerCred>(const agent_protocol::Conn&)>;

struct ServerOptions {
  std::string socketPath;  // empty: the protocol's default (or its override)
  std::shared_ptr<Adapters> adapters;  // null: the Linux adapters
  PeerLookup peerLookup;  // null: the socket's SO_PEERCRED
  std::chrono::milliseconds idleTimeout{0};  // zero: IdleTimeoutFromEnv()
};

class Server {
 public:
  Server(log::Logger logger, std::string envType, std::string version,
         trusted::TrustedTunnelStarter starter, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Cleans up orphan adapters, listens and starts accepting. Fails when the
  // socket cannot be served (another agent serves it, unsafe folder).
  Status Start();
  // Stops accepting, ends every connection (and with it every tunnel) and
  // waits for all of it.
  void Shutdown();

  // The lowest free slot for a tunnel of `uid`: an ordinary user holds at
  // most kTunnelSlotsPerUser and never the last free one.
  Result<std::pair<int, std::string>> allocIface(uid_t uid);
  void freeIface(int idx);
  // The start bucket of an ordinary user, kept across that user's
  // connections: zero when a start may go ahead, else the wait.
  std::chrono::nanoseconds takeStartToken(uid_t uid, StartBucket::Clock::time_point now);
  void removeConn(const ConnHandler* handler);
  // Every connection and its tunnels, for the administrator's status view.
  agent_protocol::AdminStatusResult Snapshot();

  const log::Logger& logger() const { return logger_; }
  const std::string& version() const { return version_; }
  const trusted::TrustedTunnelStarter& starter() const { return starter_; }
  const std::string& socketPath() const { return socketPath_; }
  std::chrono::milliseconds idleTimeout() const { return idleTimeout_; }
  // The threads Shutdown joins (the accept loop, connections, tunnel watches).
  ThreadSet& tasks() { return tasks_; }

 private:
  void cleanupOrphanAdapters();
  void acceptLoop(int listenFd, int wakeFd);
  // Serves a new connection, or refuses it with one line.
  void admit(int fd);

  log::Logger logger_;
  std::string envType_;
  std::string version_;
  trusted::TrustedTunnelStarter starter_;
  std::string socketPath_;
  std::shared_ptr<Adapters> adapters_;
  PeerLookup peerLookup_;
  std::chrono::milliseconds idleTimeout_;

  std::mutex mu_;
  int wakeFd_ = -1;  // wakes the accept loop at shutdown
  int lockFd_ = -1;
  std::set<std::shared_ptr<ConnHandler>> conns_;
  std::array<std::optional<uid_t>, kTunnelSlots> slotOwner_{};
  std::map<uid_t, StartBucket> buckets_;
  bool closing_ = false;
  bool listening_ = false;
  Once stopOnce_;
  // Last: its end joins the threads, which use everything above.
  ThreadSet tasks_;
};

}  // namespace caldrix::agent
