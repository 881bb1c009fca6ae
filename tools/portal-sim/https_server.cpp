/*
 * Serves HTTPS for the portal simulator: ServeHttps shares the handlers and spawns an accept loop
 * that starts one Session coroutine per accepted socket on the acceptor's executor. Each session
 * does the TLS handshake, records whether the client's certificate verified, then reads requests
 * one after another on the connection, turns each into a SimRequest for the handlers, optionally
 * waits out a delay or forwards upstream, and writes the answer. The session ends on any read or
 * write error or once a response is not keep-alive, then shuts down and closes the socket.
 */
#include "https_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <atomic>

#include "core/await_tuple.hpp"
#include "listener.hpp"
#include "share_forward.hpp"

namespace caldrix::portalsim {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Share uploads of a few hundred MB still fit; the portal calls have no body.
constexpr std::uint64_t kBodyLimit = 512ull << 20;

// Shared by every session in the process; each connection's number goes into its SimRequests so
// handlers can tell connections apart.
std::atomic<std::uint64_t> connections{0};

http::response<http::string_body> ToBeast(const SimResponse& out, const http::request<http::string_body>& req) {
  http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
  if (!out.contentType.empty()) res.set(http::field::content_type, out.contentType);
  for (const auto& [name, value] : out.headers) res.insert(name, value);
  // Mirrors the request, and Session stops reading once this is false.
  res.keep_alive(req.keep_alive());
  res.body() = out.body;
  // A HEAD answer keeps the upstream's length of the body it leaves out.
  if (req.method() != http::verb::head || res.find(http::field::content_length) == res.end()) {
    res.prepare_payload();
  }
  return res;
}

asio::awaitable<void> Session(ssl::stream<tcp::socket> stream, std::shared_ptr<HttpHandlers> handlers) {
  const std::uint64_t connection = ++connections;
  auto [hsErr] = co_await stream.async_handshake(ssl::stream_base::server, kAwaitTuple);
  if (hsErr) co_return;
  // OpenSSL reports X509_V_OK also when no certificate was sent, so the certificate must be
  // present too.
  const bool clientCertVerified = SSL_get0_peer_certificate(stream.native_handle()) != nullptr &&
                                  SSL_get_verify_result(stream.native_handle()) == X509_V_OK;
  // Kept across requests, so bytes read past one request's end are kept for the next.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A parser reads one message only, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [headErr, hn] = co_await http::async_read_header(stream, buffer, parser, kAwaitTuple);
    if (headErr) break;
    // Reading the header first lets the client be told to send its body before that body is read.
    if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
      auto [contErr, cn] = co_await http::async_write(stream, proceed, kAwaitTuple);
      if (contErr) break;
    }
    auto [readErr, n] = co_await http::async_read(stream, buffer, parser, kAwaitTuple);
    if (readErr) break;
    const auto& req = parser.get();
    SimRequest in{std::string(req.method_string()), std::string(req.target()), {}, req.body(),
                  connection, clientCertVerified};
    for (const auto& field : req) {
      in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    SimResponse out = handlers->handle(in);
    // A timer error is ignored; the answer is written either way.
    if (out.delay.count() > 0) {
      asio::steady_timer timer(stream.get_executor(), out.delay);
      co_await timer.async_wait(kAwaitTuple);
    }
    if (out.forward) {
      // The upstream's answer replaces the handlers' one, and the handlers see the request and
      // that answer.
      out = co_await ForwardHttp(*out.forward, kBodyLimit);
      handlers->forwarded(in, out);
    }
    auto res = ToBeast(out, req);
    auto [writeErr, written] = co_await http::async_write(stream, res, kAwaitTuple);
    if (writeErr || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  // Errors here are ignored; the socket is closed without a TLS close exchange.
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.next_layer().close(ignored);
}

}  // namespace

void ServeHttps(tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls, HttpHandlers handlers) {
  auto shared = std::make_shared<HttpHandlers>(std::move(handlers));
  auto ex = acceptor.get_executor();
  asio::co_spawn(ex,
                 AcceptLoop(std::move(acceptor),
                            [ex, tls, shared](tcp::socket socket) {
                              asio::co_spawn(ex, Session(ssl::stream<tcp::socket>(std::move(socket), *tls), shared),
                                             asio::detached);
                            }),
                 asio::detached);
}

}  // namespace caldrix::portalsim
