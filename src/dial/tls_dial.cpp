/*
 * Opens verified client TLS streams to the portal. DialTls connects directly to IP literals or
 * resolves names, turns off Nagle, sets the name or IP check and offers a saved session before the
 * handshake, all under one watchdog deadline. DialDownstreamSteps then sends the 512-byte session
 * header when asked. DialDownstream reduces its failures to the bare error.
 */
#include "dial/tls_dial.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "core/host_port.hpp"
#include "dial/tls_session_cache.hpp"

namespace caldrix::dial {

namespace asio = boost::asio;
using asio::ip::tcp;

std::shared_ptr<asio::ssl::context> MakeVerifyingClientContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // OpenSSL's default paths follow SSL_CERT_FILE / SSL_CERT_DIR when set.
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  EnableSessionResumption(ctx->native_handle());
  return ctx;
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> DialTls(asio::ssl::context& ctx,
                                                            const std::string& address,
                                                            std::chrono::nanoseconds timeout) {
  auto hostPort = net::SplitHostPort(address);
  if (!hostPort) co_return Fail(hostPort.error());
  const auto& [host, port] = *hostPort;
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_unique<TlsStream>(ex, ctx.native_handle());

  // One deadline covers resolving, connecting and the handshake: when it
  // passes, the socket is closed and the pending step fails. The timer and
  // this coroutine share the caller's strand, so `finished` needs no lock.
  struct Deadline {
    bool finished = false;
    bool expired = false;
  };
  // The deadline state and the timer are shared with the watchdog handler, which can run after
  // this coroutine has returned.
  auto deadline = std::make_shared<Deadline>();
  auto watchdog = std::make_shared<asio::steady_timer>(ex, timeout);
  watchdog->async_wait([deadline, sock = &stream->Socket()](boost::system::error_code ec) {
    // A cancelled wait (from StopWatchdog) or a dial that already ended leaves the socket alone,
    // so a stream handed to the caller is never closed.
    if (ec || deadline->finished) return;
    deadline->expired = true;
    boost::system::error_code ignored;
    sock->close(ignored);
  });
  struct StopWatchdog {
    std::shared_ptr<Deadline> d;
    std::shared_ptr<asio::steady_timer> t;
    // Runs on every co_return, success or failure, so the watchdog is stopped on each exit path.
    ~StopWatchdog() {
      d->finished = true;
      t->cancel();
    }
  } stopOnExit{deadline, watchdog};
  // Once the watchdog has fired, whatever error the closed socket produced is reported as
  // timed_out instead.
  auto timedOut = [&](const boost::system::error_code& ec) -> Error {
    if (deadline->expired) return Error::FromCode(std::make_error_code(std::errc::timed_out));
    return Error::FromCode(ec);
  };

  boost::system::error_code addrErr;
  const auto literal = asio::ip::make_address(host, addrErr);
  unsigned short portNumber = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // Numeric only when the whole port text parses and fits an unsigned short: "443" passes, while
  // "443x", "70000" or "https" go through the resolver.
  const bool numericPort = parsed.ec == std::errc() && parsed.ptr == port.data() + port.size();
  if (!addrErr && numericPort) {
    // A literal needs no lookup, and the resolver's lookups take a thread hop.
    const tcp::endpoint target(literal, portNumber);
    auto [cerr] = co_await stream->Socket().async_connect(
        target, asio::as_tuple(asio::use_awaitable));
    if (cerr) co_return Fail(timedOut(cerr));
  } else {
    tcp::resolver resolver(ex);
    auto [rerr, endpoints] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rerr) co_return Fail(timedOut(rerr));
    // Closing the socket does not stop a lookup, so a resolve can succeed after the deadline; this
    // check keeps the dial from connecting past it.
    if (deadline->expired) co_return Fail(timedOut(asio::error::timed_out));
    auto [cerr, ep] = co_await asio::async_connect(stream->Socket(), endpoints,
                                                   asio::as_tuple(asio::use_awaitable));
    if (cerr) co_return Fail(timedOut(cerr));
  }
  // Relayed traffic is often small request/answer exchanges; Nagle would
  // hold a write back until the previous one (the session header) is acked.
  boost::system::error_code ignored;
  stream->Socket().set_option(tcp::no_delay(true), ignored);

  SSL* ssl = stream->Native();
  // addrErr is set when host is not an IP literal, so it is a name.
  if (addrErr) {
    // Server name indication only for names, never for IP literals.
    // The OpenSSL macro casts in C style; call the control function directly.
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
    SSL_set1_host(ssl, host.c_str());
  } else {
    // An IP literal is checked against the certificate's IP addresses instead of a host name.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  // Ties the connection to the dialled address, so a new session ticket is stored under it and the
  // saved one is offered in this handshake.
  OfferSavedSession(ssl, address);
  const auto herr = co_await stream->Handshake();
  if (herr) co_return Fail(timedOut(herr));
  co_return stream;
}

std::string BuildSessionHeader(const std::string& key) {
  // Always 512 bytes: a longer key is cut, and a shorter or empty one is padded with zeros; a
  // 10-byte key gives 10 key bytes and 502 zeros.
  std::string header(512, '\0');
  key.copy(header.data(), std::min<std::size_t>(key.size(), header.size()));
  return header;
}

asio::awaitable<std::expected<std::unique_ptr<TlsStream>, DownstreamFailure>> DialDownstreamSteps(
    asio::ssl::context& ctx, std::chrono::nanoseconds timeout, const std::string& sessionKey,
    const std::string& address, EmptyKey emptyKey, const log::Logger* logger) {
  using Failed = std::unexpected<DownstreamFailure>;
  auto dial = DialTls(ctx, address, timeout);
  auto stream = co_await std::move(dial);
  if (!stream) {
    co_return Failed(DownstreamFailure{DownstreamStep::Dial,
                                       Error::Wrap("tls dial " + address, stream.error())});
  }
  // With SendNoHeader an empty key sends nothing; with SendZeroHeader it sends 512 zero bytes.
  if (!sessionKey.empty() || emptyKey == EmptyKey::SendZeroHeader) {
    const std::string header = BuildSessionHeader(sessionKey);
    if (logger) logger->Debug("sending secret header");
    auto write = (*stream)->WriteAll(asio::buffer(header));
    const auto werr = co_await std::move(write);
    if (werr) {
      (*stream)->Close();
      co_return Failed(DownstreamFailure{
          DownstreamStep::Header, Error::Wrap("write session header", Error::FromCode(werr))});
    }
  }
  co_return std::move(*stream);
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> DialDownstream(
    asio::ssl::context& ctx, std::chrono::nanoseconds timeout, const std::string& sessionKey,
    const std::string& address) {
  // Uses SendNoHeader, so an empty key sends no header, and it keeps only the error, not which
  // step failed.
  auto dial = DialDownstreamSteps(ctx, timeout, sessionKey, address, EmptyKey::SendNoHeader);
  auto stream = co_await std::move(dial);
  if (!stream) co_return Fail(stream.error().error);
  co_return std::move(*stream);
}

}  // namespace caldrix::dial
