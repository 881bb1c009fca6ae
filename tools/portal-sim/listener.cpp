/*
 * Builds the TLS server contexts and listening sockets the simulator uses, and runs the coroutine
 * that accepts connections on them. MakeServerTls and Listen report failures as Result errors,
 * each prefixed with the step that failed. AcceptLoop takes ownership of an acceptor that Listen
 * has bound. It hands each accepted socket to a callback until the acceptor is closed or its
 * accept is cancelled.
 */
#include "listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/await_tuple.hpp"

namespace caldrix::portalsim {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

Result<std::shared_ptr<ssl::context>> MakeServerTls(const PemPair& identity, const std::string& clientCa,
                                                    ClientCerts clientCerts) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  // These options rule out SSLv2, SSLv3, TLS 1.0 and TLS 1.1, leaving TLS 1.2 and later.
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls->use_certificate_chain(asio::buffer(identity.cert), ec);
  if (ec) return Fail("server certificate: " + ec.message());
  tls->use_private_key(asio::buffer(identity.key), ssl::context::pem, ec);
  if (ec) return Fail("server key: " + ec.message());
  // With None, no CA is loaded and the verify mode stays at its default, so clients are never
  // asked for a certificate.
  if (clientCerts != ClientCerts::None) {
    tls->add_certificate_authority(asio::buffer(clientCa), ec);
    if (ec) return Fail("client CA: " + ec.message());
    // Asked for, a certificate is still verified when one comes.
    tls->set_verify_mode(clientCerts == ClientCerts::Required
                             ? ssl::verify_peer | ssl::verify_fail_if_no_peer_cert
                             : ssl::verify_peer);
    // A resumed session of a verified client must carry this context.
    static const unsigned char kSessionContext[] = "caldrix-portal-sim";
    // The size drops the string literal's terminating NUL, so only the visible characters form the
    // context id.
    SSL_CTX_set_session_id_context(tls->native_handle(), kSessionContext, sizeof kSessionContext - 1);
  }
  return tls;
}

Result<tcp::acceptor> Listen(asio::io_context& io, const std::string& host, int port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return Fail("listen address " + host + ": " + ec.message());
  tcp::acceptor acceptor(io);
  // Port 0 lets the system pick a free port; callers read the real one back from local_endpoint.
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so one message below covers whichever failed.
  // Reusing the address lets a restarted simulator bind a port still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  return acceptor;
}

asio::awaitable<void> AcceptLoop(tcp::acceptor acceptor, std::function<void(tcp::socket)> onAccept) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwaitTuple);
    if (ec) {
      // Closing or cancelling the acceptor surfaces here as operation_aborted and ends the loop.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Waiting before the next accept keeps a persistent error, such as running out of
      // descriptors, from spinning the thread.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwaitTuple);
      continue;
    }
    // onAccept runs inside the loop, so the next accept starts only after it returns; it must not
    // block.
    onAccept(std::move(socket));
  }
}

}  // namespace caldrix::portalsim
