/*
 * Runs a TLS echo endpoint for tests on one background thread that drives an asio io_context. The
 * constructor loads the certificate and binds an ephemeral loopback port, then spawns an accept
 * loop. Each accepted socket gets its own detached coroutine: it handshakes, reads a fixed-size
 * header, then echoes whatever arrives until a read or write fails or a configured cut happens.
 * Tests read the counters and the header list from their own thread, so the counts are atomics,
 * and the header list and drop settings sit behind one mutex. SetHeaderSize and DropAfter affect
 * only connections that reach the header read or drop check after the call.
 */
#include "support/tls_echo_server.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

namespace caldrix::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TlsEchoServer::Impl {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::string> headers;
  std::atomic<int> closed{0};
  std::atomic<int> resumed{0};
  // Loaded once per connection, after the handshake. With 0 the header read is skipped and the
  // header stays empty, so no drop prefix can match it.
  std::atomic<std::size_t> headerSize{512};
  std::string dropPrefix;  // guarded by mu; empty: drop nothing
  std::size_t dropAfter = 0;

  // Copies the threshold under the same lock that matched the prefix, so a concurrent DropAfter
  // cannot pair one call's prefix with another call's byte count.
  bool dropsFor(const std::string& header, std::size_t& after) {
    std::lock_guard lock(mu);
    if (dropPrefix.empty() || !header.starts_with(dropPrefix)) return false;
    after = dropAfter;
    return true;
  }

  // Failed handshakes, failed header reads, read or write errors and cuts all fall through to the
  // one increment of closed at the end.
  asio::awaitable<void> serve(tcp::socket sock) {
    asio::ssl::stream<tcp::socket> stream(std::move(sock), ctx);
    auto [herr] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                  asio::as_tuple(asio::use_awaitable));
    if (!herr) {
      if (SSL_session_reused(stream.native_handle()) == 1) ++resumed;
      std::string header(headerSize.load(), '\0');
      bool ok = true;
      if (!header.empty()) {
        // async_read completes only when the whole header has arrived. A peer that sends fewer
        // bytes and closes gives an error, so ok is false and nothing is echoed.
        auto [rerr, n] = co_await asio::async_read(stream, asio::buffer(header),
                                                   asio::as_tuple(asio::use_awaitable));
        ok = !rerr;
        if (ok) {
          std::lock_guard lock(mu);
          headers.push_back(header);
        }
      }
      std::size_t cutAt = 0;
      // The drop decision is made once, against the header as read. Later DropAfter calls do not
      // change a connection already past this point.
      const bool drops = ok && dropsFor(header, cutAt);
      std::size_t echoed = 0;
      char buf[16384];
      while (ok) {
        auto [rerr, n] =
            co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rerr) break;
        auto [werr, w] = co_await asio::async_write(stream, asio::buffer(buf, n),
                                                    asio::as_tuple(asio::use_awaitable));
        if (werr) break;
        echoed += w;
        // The cut is checked only after a whole read has been written back, so echoed can pass
        // cutAt by up to one read. With cutAt 1000 and a 4000-byte read, 4000 bytes go back before
        // the close. With cutAt 0 the first echo is followed by a close.
        if (drops && echoed >= cutAt) {
          boost::system::error_code ignored;
          // Closes the TCP socket under the TLS stream without a TLS shutdown, so the peer sees
          // the stream end abruptly.
          stream.lowest_layer().close(ignored);
          break;
        }
      }
    }
    ++closed;
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Any accept error ends the loop, and no further connections are served.
      if (ec) co_return;
      // All connection coroutines share the one io_context and its one thread, so they interleave
      // but never run in parallel.
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
};

TlsEchoServer::TlsEchoServer(const TestPki& pki) : impl_(std::make_unique<Impl>()) {
  impl_->ctx.use_certificate_chain_file(pki.certFile);
  impl_->ctx.use_private_key_file(pki.keyFile, asio::ssl::context::pem);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  // The pending accept keeps run() busy until the destructor calls stop.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stop comes before join so run() returns. The join must finish before impl_ is destroyed because
// the thread uses it.
TlsEchoServer::~TlsEchoServer() {
  impl_->io.stop();
  impl_->thread.join();
}

// The acceptor was bound to port 0, so this reads back the port the kernel picked.
int TlsEchoServer::Port() const { return impl_->acceptor.local_endpoint().port(); }
std::string TlsEchoServer::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

std::vector<std::string> TlsEchoServer::Headers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->headers;
}

int TlsEchoServer::ClosedConnections() const { return impl_->closed.load(); }
int TlsEchoServer::ResumedConnections() const { return impl_->resumed.load(); }
void TlsEchoServer::SetHeaderSize(std::size_t n) { impl_->headerSize = n; }

void TlsEchoServer::DropAfter(const std::string& prefix, std::size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->dropPrefix = prefix;
  impl_->dropAfter = bytes;
}

}  // namespace caldrix::testing
