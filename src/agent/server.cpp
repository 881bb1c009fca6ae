/*
 * Runs the agent's Unix socket server. Start clears left-over adapters and rules, takes an
 * exclusive lock beside the socket, binds, and spawns acceptLoop. acceptLoop hands each client to
 * admit, which identifies the caller, applies the connection limits and spawns a ConnHandler.
 * Handlers call back into allocIface, freeIface, takeStartToken and removeConn, which share
 * conns_, slotOwner_ and buckets_ under mu_. Shutdown sets closing_, wakes the accept loop through
 * an eventfd, shuts every connection and joins all threads before releasing the socket name and
 * the lock.
 */
#include "agent/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/conn_handler.hpp"
#include "agent_protocol/protocol.hpp"
#include "agent_protocol/stream.hpp"

namespace caldrix::agent {
namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Buckets of users who left are dropped once there are this many; a full
// bucket is the same as none.
constexpr std::size_t kMaxIdleBuckets = 64;

// The socket's folder must be a real folder of ours that nobody else can
// write to: then nobody else can put a socket of this name in it.
Status EnsureSocketDir(const std::string& dir) {
  // Only the last folder is created, with 0755, so that clients can reach the socket inside it. An
  // existing folder must pass the same checks.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("folder " + dir + " is not a folder");
  if (st.st_uid != ::geteuid()) return Fail("folder " + dir + " is owned by uid " + std::to_string(st.st_uid));
  if ((st.st_mode & 0022) != 0) return Fail("folder " + dir + " is writable by others");
  return Ok();
}

std::string ConnId(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace

std::chrono::milliseconds IdleTimeoutFromEnv() {
  const char* v = std::getenv(kIdleTimeoutEnv);
  // Allowing at most five characters keeps secs far from overflow before the range check. For
  // example, 600 gives 600 s, while 0, 90000 or 1x give the default.
  if (v == nullptr || *v == '\0' || std::strlen(v) > 5) return kDefaultIdleTimeout;
  long secs = 0;
  for (const char* c = v; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return kDefaultIdleTimeout;
    secs = secs * 10 + (*c - '0');
  }
  if (secs < 1 || secs > 86400) return kDefaultIdleTimeout;
  return std::chrono::seconds(secs);
}

// Each empty option falls back to a default: the protocol's socket path, the Linux adapters,
// Conn::Peer for the caller, and IdleTimeoutFromEnv for a timeout of zero or less.
Server::Server(log::Logger logger, std::string envType, std::string version,
               trusted::TrustedTunnelStarter starter, ServerOptions options)
    : logger_(std::move(logger)),
      envType_(std::move(envType)),
      version_(std::move(version)),
      starter_(std::move(starter)),
      socketPath_(options.socketPath.empty() ? agent_protocol::SocketPath() : options.socketPath),
      adapters_(options.adapters ? options.adapters : NewLinuxAdapters()),
      peerLookup_(options.peerLookup ? std::move(options.peerLookup)
                                     : PeerLookup([](const agent_protocol::Conn& c) { return c.Peer(); })),
      idleTimeout_(options.idleTimeout.count() > 0 ? options.idleTimeout : IdleTimeoutFromEnv()) {}

Server::~Server() { Shutdown(); }

void Server::cleanupOrphanAdapters() {
  // Rules of a user's tunnel outlive an agent that was killed; the table's
  // routes went with its adapter.
  for (int i = 0; i < kTunnelSlots; ++i) {
    // Rules are removed for every slot before the driver check, so they go even when /dev/net/tun
    // is unusable.
    if (auto st = adapters_->RemoveRules(i); !st)
      logger_.Warn("left-over routing rules not removed", {{"slot", i}, {"error", st.error()}});
  }
  if (auto st = adapters_->CheckDriver(); !st) {
    logger_.Warn("/dev/net/tun not usable at startup, skipping orphan cleanup", {{"error", st.error()}});
    return;
  }
  for (int i = 0; i < kTunnelSlots; ++i) {
    const std::string name = "CaldrixTun" + std::to_string(i);
    if (!adapters_->Exists(name)) continue;
    logger_.Warn("found orphan tun adapter, releasing", {{"adapter", name}});
    if (auto st = adapters_->Remove(name); !st)
      logger_.Warn("orphan adapter not removed", {{"adapter", name}, {"error", st.error()}});
  }
}

Status Server::Start() {
  cleanupOrphanAdapters();
  // fail adds the socket path to the error, and failLocked below also closes the lock descriptor.
  const auto fail = [&](const Error& e) { return FailWrap("listen socket " + socketPath_, e); };
  const std::string dir = std::filesystem::path(socketPath_).parent_path().string();
  if (auto st = EnsureSocketDir(dir.empty() ? "." : dir); !st) return fail(st.error());

  // One agent per socket: the lock is held for the life of the process, so a
  // second agent is refused even while the first is still starting.
  const std::string lockPath = socketPath_ + ".lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return fail(Error::FromErrno(errno));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    return fail(Error::WithCause("address already in use (another agent serves it)",
                                 Error::FromErrno(EADDRINUSE)));
  }
  const auto failLocked = [&](const Error& e) {
    ::close(lockFd);
    return fail(e);
  };

  struct stat st {};
  // lstat is used so that a symbolic link at the socket's name counts as a non-socket.
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return failLocked(Error::New("a non-socket file has its name"));
    ::unlink(socketPath_.c_str());  // left by an agent that ended without its clean-up
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL copied below, which is why the test uses >=.
  if (socketPath_.size() >= sizeof addr.sun_path) return failLocked(Error::New("path too long"));
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failLocked(Error::FromErrno(errno));
  // Every local user may connect and talk; the folder keeps others from
  // serving the name.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socketPath_.c_str(), 0666) != 0 || ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return failLocked(Error::FromErrno(err));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return failLocked(Error::FromErrno(err));
  }
  {
    // The descriptors are published under mu_ so that Shutdown sees them, and listening_ tells
    // Shutdown there is something to release.
    std::lock_guard lock(mu_);
    wakeFd_ = wake;
    lockFd_ = lockFd;
    listening_ = true;
  }
  logger_.Info("agent listening", {{"socket", socketPath_}, {"env", envType_}, {"version", version_}});
  // The accept thread owns the listening descriptor and closes it when the loop returns.
  tasks_.Spawn([this, fd, wake] {
    acceptLoop(fd, wake);
    ::close(fd);
  });
  return Ok();
}

void Server::acceptLoop(int fd, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake descriptor is checked before any accept, so a shutdown ends the loop even while
    // clients are queued.
    if (fds[1].revents != 0) return;
    // With an infinite timeout, rc is -1 only on error. In that case cfd is -1 and errno still
    // holds poll's error for the checks below.
    int cfd = rc > 0 ? ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (cfd < 0) {
      const int err = errno;
      {
        std::lock_guard lock(mu_);
        // A failure once shutdown has begun ends the loop instead of being logged.
        if (closing_) return;
      }
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED) continue;
      logger_.Error("socket accept failed", {{"error", Error::FromErrno(err)}});
      // The pause keeps a lasting accept error from turning the loop into a busy spin.
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    admit(cfd);
  }
}

void Server::admit(int cfd) {
  auto conn = std::make_shared<agent_protocol::Conn>(cfd);
  const auto peer = peerLookup_(*conn);
  if (!peer) {
    // Without the caller's uid there is no telling whose limits apply or
    // whether it may see the agent's status: never assume root.
    logger_.Warn("caller's credentials unreadable, refusing connection", {{"error", peer.error()}});
    auto line = agent_protocol::EncodeEnvelope(agent_protocol::ResponseErr(
        0, agent_protocol::code::kInvalidRequest, "the Caldrix Agent cannot tell who is calling; connection refused"));
    [[maybe_unused]] auto st = conn->WriteLine(line, agent_protocol::kWriteDeadline);
    conn->Shutdown();
    return;
  }
  // The handler exists before the limits are checked, so a refusal below can answer through
  // handler->writeEnvelope.
  auto handler = std::make_shared<ConnHandler>(
      *this, conn,
      logger_.With({{"conn", ConnId(conn.get())},
                    {"uid", static_cast<std::int64_t>(peer->uid)},
                    {"pid", static_cast<std::int64_t>(peer->pid)}}),
      *peer);
  bool accepted = false;
  {
    std::lock_guard lock(mu_);
    int sameUser = 0, ordinary = 0;
    for (const auto& h : conns_) {
      sameUser += h->peerUid() == peer->uid;
      ordinary += h->peerUid() != 0;
    }
    // Ordinary users leave the last place free for root.
    const bool userFull = peer->uid != 0 && (sameUser >= kMaxConnectionsPerUser || ordinary >= kMaxConnections - 1);
    // With the limits at 8 and 4, an ordinary user is refused once ordinary callers hold 7 places
    // or that user holds 4. Root is refused only when all 8 places are taken or shutdown has
    // begun.
    if (!closing_ && !userFull && conns_.size() < static_cast<std::size_t>(kMaxConnections)) {
      conns_.insert(handler);
      accepted = true;
    }
  }
  if (!accepted) {
    handler->writeEnvelope(agent_protocol::ResponseErr(0, agent_protocol::code::kBusy,
                                               "too many connections to the Caldrix Agent"));
    conn->Shutdown();
    return;
  }
  tasks_.Spawn([handler] { handler->serve(); });
}

void Server::Shutdown() {
  stopOnce_.Do([&] {
    std::vector<std::shared_ptr<ConnHandler>> conns;
    int wake = -1;
    bool listening = false;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      wake = wakeFd_;
      listening = listening_;
      conns.assign(conns_.begin(), conns_.end());
    }
    // Writing 1 makes the eventfd readable, which acceptLoop's poll treats as the signal to
    // return.
    if (wake >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }
    for (const auto& h : conns) h->conn().Shutdown();
    // The accept, connection and tunnel threads are joined before the socket name and descriptors
    // are released, so none of them uses those afterwards.
    tasks_.JoinAll();
    // Only a Start that reached listening has a socket name, wake descriptor and lock to release.
    // The listening descriptor itself is closed by the accept thread.
    if (listening) {
      ::unlink(socketPath_.c_str());
      ::close(wake);
      ::close(lockFd_);
    }
    logger_.Info("agent stopped");
  });
}

Result<std::pair<int, std::string>> Server::allocIface(uid_t uid) {
  std::lock_guard lock(mu_);
  int free = 0, held = 0;
  for (const auto& owner : slotOwner_) {
    free += !owner.has_value();
    held += owner == uid;
  }
  const std::string allInUse = "all " + std::to_string(kTunnelSlots) + " tunnel slots are in use";
  // For example, an ordinary user holding 2 slots is refused. With slots 0 to 2 held by others,
  // free is 1, so an ordinary user is refused while root gets slot 3.
  if (uid != 0 && held >= kTunnelSlotsPerUser)
    return Fail("this user already holds " + std::to_string(kTunnelSlotsPerUser) + " of the " +
                std::to_string(kTunnelSlots) + " tunnel slots");
  if (uid != 0 && free == 1) return Fail(allInUse + " (the last one is kept for root)");
  // The lowest free index wins, and its name is the one cleanupOrphanAdapters looks for.
  for (int i = 0; i < kTunnelSlots; ++i) {
    auto& owner = slotOwner_[static_cast<std::size_t>(i)];
    if (!owner) {
      owner = uid;
      return std::make_pair(i, "CaldrixTun" + std::to_string(i));
    }
  }
  return Fail(allInUse);
}

void Server::freeIface(int idx) {
  // An index out of range is ignored.
  if (idx < 0 || idx >= kTunnelSlots) return;
  std::lock_guard lock(mu_);
  slotOwner_[static_cast<std::size_t>(idx)].reset();
}

std::chrono::nanoseconds Server::takeStartToken(uid_t uid, StartBucket::Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Pruning runs only above 64 buckets and drops just the full ones, which behave like fresh
  // buckets. operator[] then creates a new bucket for a uid not seen before.
  if (buckets_.size() > kMaxIdleBuckets) std::erase_if(buckets_, [&](const auto& kv) { return kv.second.fullAt(now); });
  return buckets_[uid].takeStartToken(now);
}

void Server::removeConn(const ConnHandler* handler) {
  std::lock_guard lock(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() == handler) {
      conns_.erase(it);
      return;
    }
  }
}

agent_protocol::AdminStatusResult Server::Snapshot() {
  // Handlers are copied under mu_ and asked for their snapshots after the lock is released.
  std::vector<std::shared_ptr<ConnHandler>> conns;
  {
    std::lock_guard lock(mu_);
    conns.assign(conns_.begin(), conns_.end());
  }
  agent_protocol::AdminStatusResult out;
  out.agentVersion = version_;
  for (const auto& h : conns) out.connections.push_back(h->snapshot());
  return out;
}

}  // namespace caldrix::agent
