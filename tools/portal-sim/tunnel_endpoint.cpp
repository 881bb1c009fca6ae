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
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/await_tuple.hpp"
#include "core/host_port.hpp"
#include "listener.hpp"
#include "session_header.hpp"
#include "udp_batch.hpp"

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
// Frames are cut from large reads and leave in batches, many datagrams per
// system call.
asio::awaitable<void> FramesToDatagrams(TlsStream& tls, udp::socket& sock, SessionRecord& rec,
                                        std::uint64_t& datagrams, const std::function<void()>& closeAll) {
  std::vector<unsigned char> buf(kRelayBuffer);  // always holds a whole frame
  std::size_t have = 0;
  std::vector<std::span<const std::uint8_t>> batch;
  for (;;) {
    auto [rerr, got] = co_await tls.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kAwaitTuple);
    if (rerr) {
      if (have > 0) {
        rec.Ended(Describe(rerr, "client closed inside a frame"));
      } else {
        rec.Ended(rerr == asio::error::operation_aborted ? "closed" : Describe(rerr, "client closed"));
      }
      break;
    }
    have += got;
    std::size_t pos = 0;
    bool bad = false;
    batch.clear();
    while (have - pos >= 4) {
      const unsigned char* h = buf.data() + pos;
      const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                              (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
      if (n == 0 || n > kMaxDatagram) {
        rec.Ended("bad frame length " + std::to_string(n));
        bad = true;
        break;
      }
      if (have - pos - 4 < n) break;
      batch.emplace_back(h + 4, n);
      pos += 4 + n;
    }
    // The frames before a bad one still go out.
    std::span<const std::span<const std::uint8_t>> rest = batch;
    while (!rest.empty()) {
      boost::system::error_code serr;
      const std::size_t sent = SendWaiting(sock.native_handle(), rest, serr);
      for (const auto& d : rest.first(sent)) rec.toUpstream += d.size();
      datagrams += sent;
      rest = rest.subspan(sent);
      if (serr == asio::error::would_block) {
        auto [werr] = co_await sock.async_wait(udp::socket::wait_write, kAwaitTuple);
        if (werr) serr = werr;
        else continue;
      }
      if (serr) {
        rec.Ended("upstream: " + serr.message());
        bad = true;
        break;
      }
    }
    if (bad) break;
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
  closeAll();
}

// Datagrams waiting together leave framed side by side in one TLS write.
asio::awaitable<void> DatagramsToFrames(udp::socket& sock, TlsStream& tls, SessionRecord& rec,
                                        std::uint64_t& datagrams, const std::function<void()>& closeAll) {
  constexpr std::size_t kSlots = 16;
  const std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[kSlots * kMaxDatagram]);
  std::array<std::span<std::uint8_t>, kSlots> slots;
  for (std::size_t i = 0; i < kSlots; ++i) slots[i] = {storage.get() + i * kMaxDatagram, kMaxDatagram};
  std::array<std::size_t, kSlots> sizes{};
  std::vector<unsigned char> out;
  out.reserve(kRelayBuffer);
  for (;;) {
    auto [werr] = co_await sock.async_wait(udp::socket::wait_read, kAwaitTuple);
    boost::system::error_code rerr = werr;
    std::size_t got = 0;
    if (!rerr) got = ReceiveWaiting(sock.native_handle(), slots, sizes, rerr);
    if (rerr == asio::error::connection_refused) continue;
    if (rerr) {
      rec.Ended(rerr == asio::error::operation_aborted ? "closed" : "upstream: " + rerr.message());
      break;
    }
    out.clear();
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < got; ++i) {
      const auto n = static_cast<std::uint32_t>(sizes[i]);
      const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                    static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
      out.insert(out.end(), len, len + 4);
      out.insert(out.end(), slots[i].data(), slots[i].data() + n);
      bytes += n;
    }
    if (out.empty()) continue;
    auto [terr, written] = co_await asio::async_write(tls, asio::buffer(out), kAwaitTuple);
    if (terr) {
      rec.Ended(terr == asio::error::operation_aborted ? "closed" : Describe(terr, "client closed"));
      break;
    }
    rec.fromUpstream += bytes;
    datagrams += got;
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
