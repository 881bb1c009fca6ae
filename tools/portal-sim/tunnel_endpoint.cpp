#include "tunnel_endpoint.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/await_tuple.hpp"
#include "core/host_port.hpp"
#include "listener.hpp"
#include "session_header.hpp"

namespace caldrix::portalsim {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using TlsStream = ssl::stream<tcp::socket>;
using Json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kRelayBuffer = 256 * 1024;
constexpr std::size_t kMaxDatagram = 65535;

// How a session went, filled in as it runs and written once at its end.
struct SessionRecord {
  Json line;
  std::uint64_t toUpstream = 0;
  std::uint64_t fromUpstream = 0;
  std::string end;  // the first reason wins

  void Ended(const std::string& why) {
    if (end.empty()) end = why;
  }
};

std::string Describe(const boost::system::error_code& ec, const char* cleanEnd) {
  if (!ec || ec == asio::error::eof || ec == ssl::error::stream_truncated) return cleanEnd;
  return std::string("error: ") + ec.message();
}

// Copies one direction until its source ends, then closes both sides so
// the other direction ends too (no half-close, like the client's relay).
template <typename From, typename To>
asio::awaitable<void> Pump(From& from, To& to, std::uint64_t& count, const char* cleanEnd,
                           SessionRecord& rec, const std::function<void()>& closeAll) {
  std::vector<char> buf(kRelayBuffer);
  boost::system::error_code ec;
  for (;;) {
    auto [rerr, n] = co_await from.async_read_some(asio::buffer(buf), kAwaitTuple);
    if (n > 0) {
      auto [werr, written] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAwaitTuple);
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
  rec.Ended(ec == asio::error::operation_aborted ? "closed" : Describe(ec, cleanEnd));
  closeAll();
}

// A socket connected to the route's upstream (for UDP: bound to it as the
// only peer); none, with the reason recorded, when that fails.
template <typename Protocol>
asio::awaitable<std::optional<typename Protocol::socket>> ConnectUpstream(const TunnelRoute& route,
                                                                          SessionRecord& rec) {
  auto ex = co_await asio::this_coro::executor;
  // A malformed upstream resolves nothing and is recorded as such.
  const auto [host, port] = net::SplitHostPort(route.upstream).value_or(net::HostPort{route.upstream, ""});
  typename Protocol::resolver resolver(ex);
  auto [rerr, endpoints] = co_await resolver.async_resolve(host, port, kAwaitTuple);
  typename Protocol::socket sock(ex);
  boost::system::error_code ec = rerr;
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(sock, endpoints, kAwaitTuple);
  if (ec) {
    rec.Ended("upstream " + route.upstream + ": " + ec.message());
    co_return std::nullopt;
  }
  co_return std::optional<typename Protocol::socket>(std::move(sock));
}

// Ends both sides of a session at once.
template <typename Socket>
std::function<void()> Closer(Socket& upstream, TlsStream& tls) {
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
  co_await (Pump(tls, *upstream, rec.toUpstream, "client closed", rec, closeAll) &&
            Pump(*upstream, tls, rec.fromUpstream, "upstream closed", rec, closeAll));
}
asio::awaitable<void> FramesToDatagrams(TlsStream& tls, udp::socket& sock, SessionRecord& rec,
                                        std::uint64_t& datagrams, const std::function<void()>& closeAll) {
  std::vector<unsigned char> buf(kMaxDatagram);
  for (;;) {
    std::array<unsigned char, 4> len{};
    auto [herr, hn] = co_await asio::async_read(tls, asio::buffer(len), kAwaitTuple);
    if (herr) {
      rec.Ended(herr == asio::error::operation_aborted ? "closed" : Describe(herr, "client closed"));
      break;
    }
    const std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                            (std::uint32_t{len[2]} << 8) | std::uint32_t{len[3]};
    if (n == 0 || n > kMaxDatagram) {
      rec.Ended("bad frame length " + std::to_string(n));
      break;
    }
    auto [berr, bn] = co_await asio::async_read(tls, asio::buffer(buf.data(), n), kAwaitTuple);
    if (berr) {
      rec.Ended(Describe(berr, "client closed inside a frame"));
      break;
    }
    auto [serr, sent] = co_await sock.async_send(asio::buffer(buf.data(), n), kAwaitTuple);
    // A peer that is not up yet answers with port-unreachable; WireGuard retries.
    if (serr && serr != asio::error::connection_refused) {
      rec.Ended("upstream: " + serr.message());
      break;
    }
    rec.toUpstream += n;
    ++datagrams;
  }
  closeAll();
}

asio::awaitable<void> DatagramsToFrames(udp::socket& sock, TlsStream& tls, SessionRecord& rec,
                                        std::uint64_t& datagrams, const std::function<void()>& closeAll) {
  // The datagram lands behind room for its length, so each frame leaves in
  // one TLS record and one send (a gathered write would make two of each).
  std::vector<unsigned char> buf(4 + kMaxDatagram);
  for (;;) {
    auto [rerr, n] = co_await sock.async_receive(asio::buffer(buf.data() + 4, kMaxDatagram), kAwaitTuple);
    if (rerr == asio::error::connection_refused) continue;
    if (rerr) {
      rec.Ended(rerr == asio::error::operation_aborted ? "closed" : "upstream: " + rerr.message());
      break;
    }
    buf[0] = static_cast<unsigned char>(n >> 24);
    buf[1] = static_cast<unsigned char>(n >> 16);
    buf[2] = static_cast<unsigned char>(n >> 8);
    buf[3] = static_cast<unsigned char>(n);
    auto [werr, written] = co_await asio::async_write(tls, asio::buffer(buf.data(), 4 + n), kAwaitTuple);
    if (werr) {
      rec.Ended(werr == asio::error::operation_aborted ? "closed" : Describe(werr, "client closed"));
      break;
    }
    rec.fromUpstream += n;
    ++datagrams;
  }
  closeAll();
}

asio::awaitable<void> RelayNat(TlsStream& tls, const TunnelRoute& route, SessionRecord& rec) {
  auto sock = co_await ConnectUpstream<udp>(route, rec);
  if (!sock) co_return;
  const auto closeAll = Closer(*sock, tls);
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  co_await (FramesToDatagrams(tls, *sock, rec, sent, closeAll) &&
            DatagramsToFrames(*sock, tls, rec, received, closeAll));
  rec.line["datagramsToUpstream"] = sent;
  rec.line["datagramsFromUpstream"] = received;
}

asio::awaitable<void> Session(TlsStream tls, std::uint64_t connection,
                              std::shared_ptr<const std::vector<TunnelRoute>> routes,
                              std::shared_ptr<JsonlFile> records) {
  SessionRecord rec;
  rec.line = {{"connection", connection}};
  auto [hsErr] = co_await tls.async_handshake(ssl::stream_base::server, kAwaitTuple);
  if (hsErr) {
    rec.Ended("handshake: " + hsErr.message());
  } else {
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
        if (route->mode == "nat") {
          co_await RelayNat(tls, *route, rec);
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
  auto shared = std::make_shared<const std::vector<TunnelRoute>>(std::move(routes));
  auto ex = acceptor.get_executor();
  auto count = std::make_shared<std::uint64_t>(0);
  asio::co_spawn(ex,
                 AcceptLoop(std::move(acceptor),
                            [ex, tls, shared, records, count](tcp::socket socket) {
                              asio::co_spawn(ex, Session(TlsStream(std::move(socket), *tls), ++*count, shared, records),
                                             asio::detached);
                            }),
                 asio::detached);
}

}  // namespace caldrix::portalsim
