/*
 * Serves the tunnel listener. Each accepted connection gets a TLS handshake, then its fixed
 * 512-byte session header is read and its key is matched against the routes. A "nat" route is
 * handed to the shared NatRelays, and every other route is relayed as a TCP byte stream to its
 * upstream. Whatever happens, each session ends with one JSON line holding its connection number,
 * key, route, byte counts and first end reason, and that line is written before the TLS socket is
 * closed.
 */
#include "tunnel_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/await_tuple.hpp"
#include "listener.hpp"
#include "nat_relay.hpp"
#include "relay_session.hpp"
#include "session_header.hpp"

namespace caldrix::portalsim {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Copies one direction until its source ends, then closes both sides so
// the other direction ends too (no half-close, like the client's relay).
template <typename From, typename To>
asio::awaitable<void> Pump(From& from, To& to, std::uint64_t& count, const char* cleanEnd,
                           SessionRecord& rec, const std::function<void()>& closeAll) {
  // Each direction has its own buffer of kRelayBuffer bytes.
  std::vector<char> buf(kRelayBuffer);
  boost::system::error_code ec;
  for (;;) {
    auto [rerr, n] = co_await from.async_read_some(asio::buffer(buf), kAwaitTuple);
    // Bytes that arrived together with a read error are still forwarded before the error ends the
    // loop.
    if (n > 0) {
      auto [werr, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAwaitTuple);
      // Only bytes actually written are counted, including a partial write that then failed.
      count += written;
      if (werr) {
        ec = werr;
        break;
      }
    }
    if (rerr) {
      ec = rerr;
      break;
    }
  }
  // operation_aborted means closeAll from the other direction cancelled this read, which is
  // recorded as "closed"; since only the first reason is kept, the direction that ended first
  // names the end.
  rec.Ended(ec == asio::error::operation_aborted ? "closed" : Describe(ec, cleanEnd));
  closeAll();
}

// Ends both sides of a session at once.
template <typename Socket>
std::function<void()> Closer(Socket& upstream, TlsStream& tls) {
  // Captures by reference: both sockets must outlive both pumps, which RelayTcp ensures by
  // awaiting them while its upstream socket is still alive.
  return [&upstream, &tls] {
    boost::system::error_code ignored;
    upstream.close(ignored);
    tls.lowest_layer().close(ignored);
  };
}

asio::awaitable<void> RelayTcp(TlsStream& tls, const TunnelRoute& route, SessionRecord& rec) {
  auto upstream = co_await ConnectUpstream<tcp>(route, rec);
  if (!upstream) co_return;
  const auto closeAll = Closer(*upstream, tls);
  // Both pumps run at once and the await returns when both have finished; whichever ends first
  // closes both sockets and so stops the other.
  co_await (Pump(tls, *upstream, rec.toUpstream, "client closed", rec, closeAll) &&
            Pump(*upstream, tls, rec.fromUpstream, "upstream closed", rec, closeAll));
}

asio::awaitable<void> Session(TlsStream tls, std::uint64_t connection,
                              std::shared_ptr<const std::vector<TunnelRoute>> routes,
                              std::shared_ptr<NatRelays> nat, std::shared_ptr<JsonlFile> records) {
  SessionRecord rec;
  rec.line = {{"connection", connection}};
  auto [hsErr] = co_await tls.async_handshake(ssl::stream_base::server, kAwaitTuple);
  if (hsErr) {
    rec.Ended("handshake: " + hsErr.message());
  } else {
    // async_read fills all 512 bytes or fails, so a client that sends fewer and closes is recorded
    // as having no session header.
    std::string header(kSessionHeaderSize, '\0');
    auto [herr, n] = co_await asio::async_read(tls, asio::buffer(header), kAwaitTuple);
    if (herr) {
      rec.Ended("no session header: " + herr.message());
    } else {
      const std::string key = SessionKey(header);
      rec.line["key"] = key;
      const TunnelRoute* route = FindRoute(*routes, key);
      if (route == nullptr) {
        rec.Ended("unknown key");
      } else {
        rec.line["mode"] = route->mode;
        rec.line["upstream"] = route->upstream;
        // Any mode other than "nat" ("localproxy" or "smb") is relayed as plain TCP.
        if (route->mode == "nat") {
          co_await nat->Relay(tls, *route, rec);
        } else {
          co_await RelayTcp(tls, *route, rec);
        }
      }
    }
  }
  rec.line["toUpstream"] = rec.toUpstream;
  rec.line["fromUpstream"] = rec.fromUpstream;
  rec.line["end"] = rec.end;
  // A refused key is recorded before its close, so a client that sees the
  // close finds the line.
  records->Append(rec.line);
  boost::system::error_code ignored;
  tls.lowest_layer().close(ignored);
}

}  // namespace

void ServeTunnels(tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls, std::vector<TunnelRoute> routes,
                  std::shared_ptr<JsonlFile> records) {
  // The routes are made immutable and shared by every session.
  auto shared = std::make_shared<const std::vector<TunnelRoute>>(std::move(routes));
  auto ex = acceptor.get_executor();
  // A single counter shared by the accept handler; ++*count numbers connections 1, 2, 3 in accept
  // order.
  auto count = std::make_shared<std::uint64_t>(0);
  auto nat = std::make_shared<NatRelays>();
  asio::co_spawn(ex,
                 AcceptLoop(std::move(acceptor),
                            [ex, tls, shared, nat, records, count](tcp::socket socket) {
                              asio::co_spawn(ex,
                                             Session(TlsStream(std::move(socket), *tls), ++*count, shared, nat,
                                                     records),
                                             asio::detached);
                            }),
                 asio::detached);
}

}  // namespace caldrix::portalsim
