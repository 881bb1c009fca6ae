/*
 * Serves the local API over HTTP on a loopback address, with one coroutine per connection. Run
 * builds the ServerCore, binds the acceptor and spawns AcceptLoop on acceptStrand. Each socket is
 * admitted only when the kernel names its owner as this user or root, and only below that user's
 * connection cap; Serve then runs it on its own strand. The task count, the connection set and the
 * per-user counts are shared under mu. Shutdown closes the acceptor, cancels idle connections and
 * waits for the count to reach zero.
 */
#include "api/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "api/header_block.hpp"
#include "api/listen_address.hpp"
#include "api/peer_owner.hpp"
#include "api/server_core.hpp"
#include "core/await_tuple.hpp"
#include "core/close_on_exec.hpp"

namespace caldrix::api {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Connections of one user beyond this are closed at once: a desktop session
// has few descriptors, and pages that open thousands must not starve the
// others.
constexpr std::size_t kMaxConnectionsPerUser = 256;
// Bounds the parser's header limit and also how far HeaderBlockFolded reads before it leaves an
// unfinished block to the parser.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Refusals are logged once per user, for this many users.
constexpr std::size_t kMaxRefusalsLogged = 32;

// The API is this user's: another local user's programs could otherwise
// read and remove this user's requests. Root can do that anyway.
bool MayCall(uid_t peer) { return peer == ::geteuid() || peer == 0; }

// Only names that resolve to this machine's loopback may appear in Host: a
// page that rebinds its own host name to 127.0.0.1 is refused.
bool AllowedHost(std::string_view host, std::uint16_t port) {
  // The value is lowercased, then compared with each name joined to the bound port: for port 8080,
  // "LocalHost:8080" passes but bare "localhost" does not.
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string p = std::to_string(port);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (lower == std::string(name) + ":" + p) return true;
    // A Host without a port means port 80, so a bare name is accepted only when the server is
    // bound to port 80.
    if (port == 80 && lower == name) return true;
  }
  return false;
}

// What Shutdown needs to reach one connection: its strand and, while the
// connection lives, its stream (touched only on that strand).
struct Connection {
  explicit Connection(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  // Serve sets this to its local stream and clears it before that stream is destroyed; Shutdown
  // reads it only in a handler posted to executor.
  beast::tcp_stream* stream = nullptr;
  // True from a completed read or a refusal until the loop comes back to wait for the next
  // request.
  std::atomic<bool> busy{false};
  uid_t peerUser = 0;
};

// Keeps the path without its query and copies every header in order, repeats included.
ApiRequest ToApiRequest(http::request<http::string_body>&& msg) {
  ApiRequest req;
  req.method = std::string(msg.method_string());
  const std::string_view target = msg.target();
  req.path = std::string(target.substr(0, target.find('?')));
  for (const auto& field : msg) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(msg.body());
  return req;
}

}  // namespace

// Shared, so that Serve and the handlers Shutdown posts keep it alive while they run.
struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& ctx, ServerConfig cfg, requests::Registry& reg)
      : io(ctx), config(std::move(cfg)), registry(reg),
        acceptStrand(asio::make_strand(ctx)) {}

  asio::awaitable<void> AcceptLoop(tcp::acceptor acceptor);
  asio::awaitable<void> Serve(std::shared_ptr<Connection> conn, tcp::socket socket);
  asio::awaitable<void> RefuseAndClose(beast::tcp_stream& stream, unsigned version,
                                       http::status status, std::string text);
  asio::awaitable<std::optional<bool>> HeaderBlockFolded(beast::tcp_stream& stream,
                                                         beast::flat_buffer& buffer);
  // The peer's user when it may call; else logs the refusal (bounded).
  std::optional<uid_t> AdmittedUser(int connectedFd);
  void TaskStarted();
  void TaskEnded(const std::shared_ptr<Connection>& conn);

  asio::io_context& io;
  ServerConfig config;
  requests::Registry& registry;
  std::unique_ptr<ServerCore> core;
  Strand acceptStrand;
  // Points at AcceptLoop's local listener, so Shutdown can close it from a handler on the same
  // strand.
  tcp::acceptor* acceptor = nullptr;  // on acceptStrand, while the accept loop runs
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> shuttingDown{false};

  std::mutex mu;
  std::condition_variable idle;
  int tasks = 0;  // the accept loop and every connection
  std::set<std::shared_ptr<Connection>> connections;
  std::map<uid_t, std::size_t> connectionsOfUser;
  // On acceptStrand only.
  std::set<uid_t> refusalsLogged;
  bool unknownOwnerLogged = false;
};

void Server::Impl::TaskStarted() {
  std::lock_guard lock(mu);
  ++tasks;
}

// A null conn, which comes from AcceptLoop, only drops the task count; the last task to end wakes
// a Shutdown waiting on idle.
void Server::Impl::TaskEnded(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu);
  if (conn && connections.erase(conn) != 0) {
    if (auto it = connectionsOfUser.find(conn->peerUser); it != connectionsOfUser.end() &&
                                                          --it->second == 0) {
      connectionsOfUser.erase(it);
    }
  }
  if (--tasks == 0) idle.notify_all();
}

// The acceptor lives in this coroutine's frame; each accepted socket gets its own new strand.
asio::awaitable<void> Server::Impl::AcceptLoop(tcp::acceptor listener) {
  acceptor = &listener;
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(io), kAwaitTuple);
    // Closing the acceptor fails the pending accept, and this check keeps that from being logged.
    if (shuttingDown || !listener.is_open()) break;
    if (ec) {
      config.logger.Warn("Accept failed", {{"error", Error::FromCode(ec)}});
      // Never spin on a persistent accept error (out of descriptors).
      asio::steady_timer pause(acceptStrand, std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwaitTuple);
      continue;
    }
    SetCloseOnExec(socket.native_handle());
    // Runs on acceptStrand, which lets AdmittedUser use refusalsLogged without the mutex.
    const auto user = AdmittedUser(socket.native_handle());
    auto conn = std::make_shared<Connection>(socket.get_executor());
    {
      std::lock_guard lock(mu);
      // The cap check shares mu with TaskEnded: with 256 of a user's connections open, the next
      // one is closed.
      if (!user || connectionsOfUser[*user] >= kMaxConnectionsPerUser) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      conn->peerUser = *user;
      ++connectionsOfUser[*user];
      connections.insert(conn);
      // The task is counted before Serve is spawned, so Shutdown cannot see zero tasks while a
      // connection is about to start.
      ++tasks;
    }
    asio::co_spawn(socket.get_executor(), Serve(conn, std::move(socket)), asio::detached);
  }
  acceptor = nullptr;
  config.logger.Info("Server closed successfully");
  TaskEnded(nullptr);
}

std::optional<uid_t> Server::Impl::AdmittedUser(int connectedFd) {
  auto owner = LoopbackPeerOwner(connectedFd);
  if (!owner) {
    // exchange returns the old flag, so this warning is written only once.
    if (!std::exchange(unknownOwnerLogged, true)) {
      config.logger.Warn("Refused a connection whose owner cannot be told", {{"error", owner.error()}});
    }
    return std::nullopt;
  }
  if (MayCall(*owner)) return *owner;
  // Each user is logged once, and only until 32 users have been logged.
  if (refusalsLogged.size() < kMaxRefusalsLogged && refusalsLogged.insert(*owner).second) {
    config.logger.Warn("Refused connections of another local user",
                       {{"uid", std::to_string(*owner)}});
  }
  return std::nullopt;
}

// Reads into the same buffer that the parser consumes next, so looking first loses no bytes.
// Returns nullopt on a read error or an expired deadline, and false once the block grows past
// kHeaderLimit.
asio::awaitable<std::optional<bool>> Server::Impl::HeaderBlockFolded(beast::tcp_stream& stream,
                                                                     beast::flat_buffer& buffer) {
  for (;;) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (const auto end = HeaderBlockLength(seen); end != std::string_view::npos) {
      // Only the header block is scanned; body bytes already in the buffer are not.
      co_return HasFoldedLine(seen.substr(0, end));
    }
    // An overlong block is the parser's to refuse.
    if (seen.size() > kHeaderLimit) co_return false;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAwaitTuple);
    if (ec) co_return std::nullopt;
    buffer.commit(n);
  }
}

asio::awaitable<void> Server::Impl::RefuseAndClose(beast::tcp_stream& stream, unsigned version,
                                                   http::status status, std::string text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, kPlainText);
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, kAwaitTuple);
  // Let the client finish sending so the reply is read instead of reset.
  beast::error_code ignored;
  // Half-closes, then reads and discards for at most two seconds until the peer closes or the
  // deadline cuts the read.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> sink{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwaitTuple);
    if (ec) break;
  }
}

asio::awaitable<void> Server::Impl::Serve(std::shared_ptr<Connection> conn, tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  conn->stream = &stream;
  beast::flat_buffer buffer;
  for (;;) {
    // Shutdown closes connections that wait here; one that is busy ends
    // after its reply.
    conn->busy = false;
    if (shuttingDown) break;
    // A fresh parser for each request; the buffer carries over, so bytes of a pipelined next
    // request are kept.
    http::request_parser<http::string_body> parser;
    parser.body_limit(config.bodyLimit);
    parser.header_limit(kHeaderLimit);
    stream.expires_after(config.ioDeadline);
    // A browser never folds a header line; a value the parser joined from
    // several lines could be read otherwise by whatever else sees the call.
    const auto folded = co_await HeaderBlockFolded(stream, buffer);
    if (!folded) break;
    if (*folded) {
      conn->busy = true;
      // No request line has been parsed yet, so the refusal goes out as HTTP/1.1.
      co_await RefuseAndClose(stream, 11, http::status::bad_request,
                              "Folded header lines are not accepted\n");
      break;
    }
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwaitTuple);
    // A handler may wait long (a message hand-over): no deadline meanwhile.
    stream.expires_never();
    // The header was parsed, so the 413 uses the request's own HTTP version.
    if (ec == http::error::body_limit) {
      conn->busy = true;
      co_await RefuseAndClose(stream, parser.get().version(), http::status::payload_too_large,
                              "Request body too large\n");
      break;
    }
    if (ec) break;
    conn->busy = true;

    const unsigned version = parser.get().version();
    const bool keepAlive = parser.get().keep_alive();
    // Counted before the message moves into req, since Header yields only one value.
    const auto hosts = parser.get().count(http::field::host);
    const ApiRequest req = ToApiRequest(parser.release());
    ApiResponse reply;
    try {
      if (hosts > 1) {
        // Which of them counts would be the reader's choice.
        respondPlain(reply, 400, "More than one Host header");
      } else if (!AllowedHost(req.Header("host").value_or(""), port)) {
        config.logger.Warn("Refused call for a foreign host",
                           {{"path", req.path}, {"host", req.Header("host").value_or("")}});
        respondPlain(reply, 403, "Forbidden host");
      } else {
        co_await core->Dispatch(req, reply);
      }
    } catch (const std::exception& e) {
      config.logger.Error("Handler failed", {{"path", req.path}, {"error", std::string(e.what())}});
      reply = {};
      respondPlain(reply, 500, "Internal Server Error");
    }

    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    for (auto& [name, value] : reply.headers) res.set(name, value);
    res.body() = std::move(reply.body);
    // During shutdown the reply closes the connection, so a busy connection ends after it.
    const bool keep = keepAlive && !shuttingDown;
    res.keep_alive(keep);
    res.prepare_payload();
    stream.expires_after(config.ioDeadline);
    auto [wec, wn] = co_await http::async_write(stream, res, kAwaitTuple);
    if (wec || !keep) break;
  }
  conn->stream = nullptr;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  TaskEnded(conn);
}

Server::Server(asio::io_context& io, ServerConfig config, requests::Registry& registry)
    : impl_(std::make_shared<Impl>(io, std::move(config), registry)) {}

Server::~Server() {
  // A Server dropped without Shutdown gets one with five seconds' grace, and its result is
  // discarded.
  if (!impl_->shuttingDown) (void)Shutdown(std::chrono::seconds(5));
}

Status Server::Run(records::RequestQueue& queue) {
  Impl& im = *impl_;
  // core must exist before the accept loop starts, since every Serve dispatches through it.
  im.core = std::make_unique<ServerCore>(
      im.config, im.registry,
      ServerCallbacks{RemoveRequestFunc, OnVersionCheckFallback, OnVersionCheckNotCompatible},
      queue, im.io.get_executor());
  im.config.logger.Info("Server listening", {{"addr", "http://" + im.config.addr}});

  const auto fail = [&](const Error& err) -> Status {
    im.config.logger.Error("Error while starting server", {{"error", err.Text()}});
    return Fail(err);
  };
  auto where = ResolveListenAddress(im.config.addr);
  if (!where) return fail(where.error());

  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(where->ip, ec);
  if (ec) return fail(Error::FromCode(ec));
  const tcp::endpoint endpoint(ip, where->port);
  tcp::acceptor acceptor(im.acceptStrand);
  // Each step runs only when the one before it succeeded, so ec holds the first failure.
  if (OpenCloseOnExec(acceptor, endpoint.protocol(), ec); !ec) {
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); !ec) {
      if (acceptor.bind(endpoint, ec); !ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
  }
  if (ec) return fail(Error::Wrap("listen tcp " + where->ip + ":" + std::to_string(where->port),
                                  Error::FromCode(ec)));
  im.port = acceptor.local_endpoint().port();
  // Counts the accept loop as a task before it starts; AcceptLoop's TaskEnded(nullptr) ends that
  // task.
  im.TaskStarted();
  asio::co_spawn(im.acceptStrand, im.AcceptLoop(std::move(acceptor)), asio::detached);
  return Ok();
}

Status Server::Shutdown(std::chrono::milliseconds grace) {
  auto self = impl_;
  self->config.logger.Info("Shutting down HTTP server...");
  self->shuttingDown = true;
  // acceptor is touched only on acceptStrand, so its close is posted there rather than done here.
  asio::post(self->acceptStrand, [self] {
    if (self->acceptor != nullptr) {
      boost::system::error_code ignored;
      self->acceptor->close(ignored);
    }
  });
  std::unique_lock lock(self->mu);
  for (const auto& conn : self->connections) {
    // Busy connections are not cancelled; keep-alive is off during shutdown, so each closes after
    // its reply.
    if (conn->busy) continue;
    asio::post(conn->executor, [conn] {
      // Cancelling the pending read makes Serve leave its loop, end its task and release its
      // count.
      if (conn->stream != nullptr) conn->stream->cancel();
    });
  }
  // wait_for releases mu while it waits, so TaskEnded can run; on timeout the failure is returned
  // while tasks may still be running.
  if (!self->idle.wait_for(lock, grace, [&] { return self->tasks == 0; })) {
    return Fail("shutdown: handlers still running after " + std::to_string(grace.count()) + "ms");
  }
  return Ok();
}

std::uint16_t Server::Port() const { return impl_->port; }

}  // namespace caldrix::api
