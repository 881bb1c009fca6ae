/*
 * Dials the downstream tunnel with the coroutine dialer and then hands the finished socket and TLS
 * state to a TlsConn for blocking use from plain threads. The blocking form runs that coroutine on
 * a private io_context and waits for it there.
 */
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "dial/tls_conn.hpp"
#include "dial/tls_dial.hpp"

namespace caldrix::dial {

namespace asio = boost::asio;

asio::awaitable<Result<std::shared_ptr<TlsConn>>> DialDownstreamTlsConn(asio::ssl::context& ctx,
                                                                        std::chrono::nanoseconds timeout,
                                                                        std::string sessionKey,
                                                                        std::string address) {
  auto stream = co_await DialDownstream(ctx, timeout, sessionKey, address);
  if (!stream) co_return Fail(stream.error());
  // Release hands over the raw descriptor and SSL object; Adopt then owns them, and it frees both
  // itself even when its eventfd cannot be made.
  const auto released = (*stream)->Release();
  stream->reset();
  co_return TlsConn::Adopt(released.fd, released.ssl);
}

Result<std::shared_ptr<TlsConn>> DialDownstreamConn(asio::ssl::context& ctx,
                                                    std::chrono::nanoseconds timeout,
                                                    const std::string& sessionKey,
                                                    const std::string& address) {
  // The caller blocks anyway; a context of its own keeps the program's I/O
  // threads out of it.
  asio::io_context io;
  auto dialing = asio::co_spawn(io, DialDownstreamTlsConn(ctx, timeout, sessionKey, address), asio::use_future);
  // run returns once the coroutine, the only work on this context, has finished, so get below does
  // not block.
  io.run();
  return dialing.get();
}

}  // namespace caldrix::dial
