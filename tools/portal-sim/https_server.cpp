#include "https_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <memory>

namespace caldrix::portalsim {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::atomic<std::uint64_t> connections{0};

asio::awaitable<void> Session(ssl::stream<tcp::socket> stream, std::shared_ptr<Handler> handler) {
  const std::uint64_t connection = ++connections;
  auto [hsErr] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (hsErr) co_return;
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [readErr, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (readErr) break;
    const auto& req = parser.get();
    SimRequest in{std::string(req.method_string()), std::string(req.target()), {}, req.body(),
                  connection};
    for (const auto& field : req) {
      in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const SimResponse out = (*handler)(in);
    if (out.delay.count() > 0) {
      asio::steady_timer timer(stream.get_executor(), out.delay);
      co_await timer.async_wait(kTuple);
    }
    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    res.set(http::field::content_type, out.contentType);
    res.keep_alive(req.keep_alive());
    res.body() = out.body;
    res.prepare_payload();
    auto [writeErr, written] = co_await http::async_write(stream, res, kTuple);
    if (writeErr || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.next_layer().close(ignored);
}

asio::awaitable<void> Accept(tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls,
                             std::shared_ptr<Handler> handler) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // A failed accept (out of descriptors, say) is retried after a pause.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(),
                   Session(ssl::stream<tcp::socket>(std::move(socket), *tls), handler),
                   asio::detached);
  }
}

}  // namespace

Result<int> ServeHttps(asio::io_context& io, const ServerOptions& options, Handler handler) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls->use_certificate_chain(asio::buffer(options.identity.cert), ec);
  if (ec) return Fail("server certificate: " + ec.message());
  tls->use_private_key(asio::buffer(options.identity.key), ssl::context::pem, ec);
  if (ec) return Fail("server key: " + ec.message());
  if (options.requireClientCert) {
    tls->add_certificate_authority(asio::buffer(options.clientCa), ec);
    if (ec) return Fail("client CA: " + ec.message());
    tls->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }

  const auto address = asio::ip::make_address(options.host, ec);
  if (ec) return Fail("listen address " + options.host + ": " + ec.message());
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen on " + options.host + ": " + ec.message());
  const int port = acceptor.local_endpoint().port();
  asio::co_spawn(io, Accept(std::move(acceptor), tls, std::make_shared<Handler>(std::move(handler))),
                 asio::detached);
  return port;
}

}  // namespace caldrix::portalsim
