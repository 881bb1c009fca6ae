#pragma once

// What the tunnel endpoint's relays share: the stream type, the record of a
// session and the connection to a route's upstream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "core/await_tuple.hpp"
#include "core/host_port.hpp"
#include "sim_config.hpp"

namespace caldrix::portalsim {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

inline constexpr std::size_t kRelayBuffer = 256 * 1024;
inline constexpr std::size_t kMaxDatagram = 65535;

// How a session went, filled in as it runs and written once at its end.
struct SessionRecord {
  nlohmann::json line;
  std::uint64_t toUpstream = 0;
  std::uint64_t fromUpstream = 0;
  std::string end;  // the first reason wins

  void Ended(const std::string& why) {
    if (end.empty()) end = why;
  }
};

inline std::string Describe(const boost::system::error_code& ec, const char* cleanEnd) {
  if (!ec || ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) return cleanEnd;
  return std::string("error: ") + ec.message();
}

// A socket connected to the route's upstream (for UDP: bound to it as the
// only peer); none, with the reason recorded, when that fails.
template <typename Protocol>
boost::asio::awaitable<std::optional<typename Protocol::socket>> ConnectUpstream(const TunnelRoute& route,
                                                                                 SessionRecord& rec) {
  auto ex = co_await boost::asio::this_coro::executor;
  // A malformed upstream resolves nothing and is recorded as such.
  const auto [host, port] = net::SplitHostPort(route.upstream).value_or(net::HostPort{route.upstream, ""});
  typename Protocol::resolver resolver(ex);
  auto [rerr, endpoints] = co_await resolver.async_resolve(host, port, kAwaitTuple);
  typename Protocol::socket sock(ex);
  boost::system::error_code ec = rerr;
  if (!ec) std::tie(ec, std::ignore) = co_await boost::asio::async_connect(sock, endpoints, kAwaitTuple);
  if (ec) {
    rec.Ended("upstream " + route.upstream + ": " + ec.message());
    co_return std::nullopt;
  }
  co_return std::optional<typename Protocol::socket>(std::move(sock));
}

}  // namespace caldrix::portalsim
