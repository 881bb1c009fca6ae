/*
 * Keeps a table of loopback port forwards keyed by listening address, guarded by a shared mutex.
 * StartTunnel opens a listener, records a Tunnel and spawns its accept loop on the tunnel's own
 * strand. Each accepted socket gets its own strand and a connection task that dials the downstream
 * over TLS and relays until either side ends or the tunnel stops. Quitting closes the tunnel's
 * Done and posts the acceptor close to its strand; the accept loop then exits and reports through
 * the close callback. Tasks hold shared pointers to the Impl and the Tunnel, so both outlive the
 * service object while work remains.
 */
#include "forward/tunnel_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/close_on_exec.hpp"
#include "core/done.hpp"
#include "core/host_port.hpp"
#include "forward/relay.hpp"
#include "dial/dialer.hpp"
#include "dial/tls_dial.hpp"

namespace caldrix::forward {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// One running port forward. Its acceptor is only touched on its strand.
struct Tunnel {
  // The acceptor is bound to the tunnel's strand, so its accept completions run there.
  Tunnel(asio::io_context& io, std::string listen, std::string downstream)
      : strand(asio::make_strand(io)),
        acceptor(strand),
        listenAddr(std::move(listen)),
        downstreamAddr(std::move(downstream)) {}

  // Closing done ends relays on this tunnel, and it tells the accept loop that its next accept
  // error is a shutdown.
  void Stop() const { done.Close(); }

  Strand strand;
  tcp::acceptor acceptor;
  Done done;
  std::string listenAddr;
  std::string downstreamAddr;
  // uuid and objId are passed back unchanged to the close callback.
  std::string uuid;
  std::string objId;
  // Handed to each connection's downstream dial.
  std::string secret;
  log::Logger logger;
  // Copied from the service when the tunnel starts, so a later SetOnConnectionCloseCallback does
  // not reach tunnels that are already running.
  ConnectionCloseCallback onConnectionCloseCallback;
  // Written by this tunnel's relays and connection tasks, and read by Traffic from any thread.
  TrafficCounters traffic;
};

// Counts a connection as open for as long as its task runs.
class OpenConnection {
 public:
  // Counts up on construction and down in the destructor, so a task that ends by any path, an
  // exception included, stops being counted.
  explicit OpenConnection(TrafficCounters& c) : c_(c) {
    c_.openConnections.fetch_add(1, std::memory_order_relaxed);
  }
  ~OpenConnection() { c_.openConnections.fetch_sub(1, std::memory_order_relaxed); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  TrafficCounters& c_;
};

// A throwing callback would otherwise escape into the detached accept coroutine. Standard and
// other exceptions are both caught and logged as warnings.
void safeInvokeCallback(const log::Logger& logger, const ConnectionCloseCallback& callback,
                        const std::string& uuid, const std::string& objId,
                        const std::optional<Error>& err) {
  if (!callback) return;
  try {
    callback(uuid, objId, err);
  } catch (const std::exception& e) {
    logger.Warn("OnConnectionCloseCallback threw",
                {{"panic", std::string(e.what())}, {"uuid", uuid}, {"objId", objId}});
  } catch (...) {
    logger.Warn("OnConnectionCloseCallback threw",
                {{"panic", "unknown failure"}, {"uuid", uuid}, {"objId", objId}});
  }
}

// Produces text of the form "listen tcp host:port: bind: <message>" and keeps the code as the
// cause.
Error ListenError(const std::string& addr, const boost::system::error_code& ec,
                  const char* step) {
  return Error::WithCause("listen tcp " + addr + ": " + step + ": " + ec.message(),
                          Error::FromCode(ec));
}

}  // namespace

struct TunnelService::Impl {
  Impl(asio::io_context& ioIn, log::Logger loggerIn)
      : io(ioIn), logger(std::move(loggerIn)) {}

  // Static, with the Impl passed in: the service may be gone before a task
  // first runs, so tasks own a reference instead of borrowing `this`.
  static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self, std::shared_ptr<Tunnel> t);
  static asio::awaitable<void> connectionTask(std::shared_ptr<Impl> self,
                                              std::shared_ptr<Tunnel> t, tcp::socket local);
  void stopLocked(const std::shared_ptr<Tunnel>& t);

  asio::io_context& io;
  log::Logger logger;
  // A shared pointer, so trusted connections can reuse this dialler through SharedDialer.
  std::shared_ptr<dial::Dialer> dialer = std::make_shared<dial::Dialer>();

  // Guards proxies and callback; a tunnel's own members are not under this lock.
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Tunnel>> proxies;
  ConnectionCloseCallback callback;
};

// The Impl is shared, so tasks can keep it alive after the service is destroyed.
std::unique_ptr<TunnelService> NewReverseProxyService(asio::io_context& io, log::Logger logger) {
  return std::unique_ptr<TunnelService>(
      new TunnelService(std::make_shared<TunnelService::Impl>(io, std::move(logger))));
}

TunnelService::TunnelService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops every tunnel; their tasks finish later on the I/O threads and hold their own references to
// the Impl.
TunnelService::~TunnelService() { QuitAllTunnels(); }

void TunnelService::SetOnConnectionCloseCallback(ConnectionCloseCallback callback) {
  std::unique_lock lock(impl_->mu);
  impl_->callback = std::move(callback);
}

std::chrono::nanoseconds TunnelService::Timeout() const { return impl_->dialer->Timeout(); }

const std::shared_ptr<dial::Dialer>& TunnelService::SharedDialer() const { return impl_->dialer; }

// Binds port 0 in the host's address family so the system chooses a port, reads the port back with
// getsockname, then closes the socket. A host that is not an IP literal fails before any socket is
// made.
Result<int> pickRandomPort(const std::string& host) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return FailWrap("failed to obtain free port", Error::FromCode(ec));
  const int family = addr.is_v6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailWrap("failed to obtain free port", Error::FromErrno(errno));
  // Zero-initialised, so the port field stays 0, which asks the system to choose.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr.is_v6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    const auto bytes = addr.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), sin6->sin6_addr.s6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(addr.to_v4().to_uint());
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0) {
    const int err = errno;
    ::close(fd);
    return FailWrap("failed to obtain free port", Error::FromErrno(err));
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  const int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  ::close(fd);
  if (rc != 0) return Fail("failed to determine port from listener");
  // Any family other than IPv4 or IPv6 falls through to the failure below.
  if (bound.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  if (bound.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  return Fail("failed to determine port from listener");
}

Result<std::string> TunnelService::StartTunnel(const std::string& uuid, const std::string& objId,
                                               const std::string& secret, int port,
                                               const std::string& upstream,
                                               const std::string& downstream) {
  std::string host = upstream;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(upstream, ec);
  // The forward hands the portal's resource to whoever reaches the
  // listener: it listens on this machine's loopback only, never on a
  // wildcard or a network address the credential names.
  if (ec || !ip.is_loopback()) {
    impl_->logger.Error("invalid upstream address, defaulting to 127.0.0.1",
                        {{"upstream", upstream}});
    host = "127.0.0.1";
  } else {
    host = ip.to_string();
  }
  // Ports below 1024 or above 65535, including 0, are replaced by a port the system chooses; port
  // 80 is replaced, for example.
  if (port < 1024 || port > 65535) {
    auto picked = pickRandomPort(host);
    if (!picked) return Fail(picked.error());
    port = *picked;
  }
  const std::string addr = net::JoinHostPort(host, port);
  // Ready before the first connection, so no I/O thread reads the trust store.
  impl_->dialer->Tls();
  {
    // A duplicate address fails here, before any socket is opened.
    std::shared_lock lock(impl_->mu);
    if (impl_->proxies.contains(addr)) return Fail("proxy on " + addr + " already running");
  }

  auto t = std::make_shared<Tunnel>(impl_->io, addr, downstream);
  const tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
  OpenCloseOnExec(t->acceptor, ep.protocol(), ec);
  if (ec) return Fail(ListenError(addr, ec, "socket"));
  // reuse_address lets a port that a recently quit forward left in TIME_WAIT be bound again.
  t->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  t->acceptor.bind(ep, ec);
  if (ec) return Fail(ListenError(addr, ec, "bind"));
  t->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(ListenError(addr, ec, "listen"));
  // These fields are filled in before the tunnel is published or its loop is spawned, so no other
  // thread sees them half set.
  t->uuid = uuid;
  t->objId = objId;
  t->secret = secret;
  t->logger = impl_->logger.With({{"upstream", addr}, {"downstream", downstream}});
  {
    // The callback is copied under the same lock that publishes the tunnel.
    std::unique_lock lock(impl_->mu);
    t->onConnectionCloseCallback = impl_->callback;
    impl_->proxies[addr] = t;
  }
  t->logger.Info("Reverse proxy started");
  // The loop holds shared pointers to the Impl and the tunnel, so it keeps running after the table
  // entry is gone.
  asio::co_spawn(t->strand, Impl::acceptLoop(impl_, t), asio::detached);
  return addr;
}

// Runs with mu held. It only closes done and posts the acceptor close, so it never waits on the
// tunnel's tasks.
void TunnelService::Impl::stopLocked(const std::shared_ptr<Tunnel>& t) {
  t->Stop();
  // The acceptor belongs to the tunnel's strand; closing it there ends the
  // accept task, which then fires the close callback.
  asio::post(t->strand, [t, log = logger] {
    boost::system::error_code ec;
    t->acceptor.close(ec);
    if (ec) {
      log.Error("error closing proxy", {{"upstream", t->listenAddr}, {"error", Error::FromCode(ec)}});
    }
  });
}

void TunnelService::QuitTunnel(const std::string& address) {
  std::unique_lock lock(impl_->mu);
  impl_->logger.Info("Quitting tunnel", {{"upstream", address}});
  auto it = impl_->proxies.find(address);
  if (it == impl_->proxies.end()) {
    impl_->logger.Warn("tunnel not found for quitting", {{"upstream", address}});
    return;
  }
  // The entry leaves the table at once; the accept loop and connections wind down afterwards on
  // their strands.
  impl_->stopLocked(it->second);
  impl_->proxies.erase(it);
}

void TunnelService::QuitAllTunnels() {
  std::unique_lock lock(impl_->mu);
  impl_->logger.Info("Quitting all tunnels");
  for (auto& [addr, t] : impl_->proxies) impl_->stopLocked(t);
  impl_->proxies.clear();
}

// Entries come out in map order, sorted by listening address.
std::vector<TunnelView> TunnelService::ListTunnels() const {
  std::shared_lock lock(impl_->mu);
  std::vector<TunnelView> out;
  out.reserve(impl_->proxies.size());
  for (const auto& [addr, t] : impl_->proxies) out.push_back({addr, t->downstreamAddr});
  return out;
}

// The three figures are separate relaxed loads, so they need not come from the same instant.
std::optional<TrafficSnapshot> TunnelService::Traffic(const std::string& address) const {
  std::shared_lock lock(impl_->mu);
  const auto it = impl_->proxies.find(address);
  if (it == impl_->proxies.end()) return std::nullopt;
  return it->second->traffic.Snapshot();
}

asio::awaitable<void> TunnelService::Impl::acceptLoop(std::shared_ptr<Impl> self,
                                                      std::shared_ptr<Tunnel> t) {
  for (;;) {
    // Each accepted socket gets a new strand from the io_context, so connections run in parallel
    // with each other and with the acceptor.
    auto accept = t->acceptor.async_accept(asio::make_strand(self->io),
                                           asio::as_tuple(asio::use_awaitable));
    auto [ec, sock] = co_await std::move(accept);
    if (ec) {
      // An error after done has closed means stopLocked closed the acceptor, so the loop ends.
      // Other errors are logged and retried after 100 ms.
      if (t->done.IsClosed()) break;
      t->logger.Error("failed to accept connection", {{"error", Error::FromCode(ec)}});
      asio::steady_timer pauseTimer(t->strand, 100ms);
      co_await pauseTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    SetCloseOnExec(sock.native_handle());
    // Small exchanges pass through at once, as they would without the forward.
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto ex = sock.get_executor();
    // Spawned on the socket's own strand; relay needs both of its connections on one strand.
    asio::co_spawn(ex, connectionTask(self, t, std::move(sock)), asio::detached);
  }
  // Runs once per tunnel, after the break, and reports no error.
  safeInvokeCallback(self->logger, t->onConnectionCloseCallback, t->uuid, t->objId, std::nullopt);
}

asio::awaitable<void> TunnelService::Impl::connectionTask(std::shared_ptr<Impl> self,
                                                          std::shared_ptr<Tunnel> t,
                                                          tcp::socket local) {
  // Counts the connection from before the dial until the task returns.
  const OpenConnection open(t->traffic);
  // The same dial as a trusted connection's, except that a forward sends
  // the header even for an empty key.
  auto dial = dial::DialDownstreamSteps(*self->dialer->Tls(), self->dialer->Timeout(), t->secret, t->downstreamAddr,
                                  dial::EmptyKey::SendZeroHeader, &t->logger);
  // On failure, step tells whether connecting or sending the header failed.
  auto remote = co_await std::move(dial);
  if (remote) {
    // Passing t->done lets quitting the tunnel end this relay.
    auto relaying = relay(local, **remote, t->done, t->logger, &t->traffic);
    const std::optional<Error> err = co_await std::move(relaying);
    if (err) t->logger.Debug("relay ended", {{"error", *err}});
    (*remote)->Close();
  } else if (remote.error().step == dial::DownstreamStep::Dial) {
    t->logger.Error("failed to connect to downstream", {{"error", remote.error().error}});
  } else {
    t->logger.Error("failed to write secret header", {{"error", remote.error().error}});
  }
  boost::system::error_code ignored;
  // Runs on every path, a failed dial included, so the local client sees the connection end.
  local.close(ignored);
}

}  // namespace caldrix::forward
