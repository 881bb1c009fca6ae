/*
 * Holds two steps that both credential operations share. One checks that the portal's tunnel
 * endpoint resolves. The other starts a port forward from a credential through the environment's
 * tunnel starter.
 */
#include "requests/credential_ops_shared.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "core/host_port.hpp"

namespace caldrix::requests::detail {

namespace asio = boost::asio;

asio::awaitable<Status> checkDownstreamAddress(std::string address) {
  // Text that does not split into host and port fails before any lookup is made.
  auto parts = net::SplitHostPort(address);
  if (!parts) co_return FailWrap("invalid downstream address " + address, parts.error());
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  // as_tuple hands the error back as a value instead of throwing, so a failed lookup becomes a
  // wrapped Status.
  auto resolve = resolver.async_resolve(parts->host, parts->port, asio::as_tuple(asio::use_awaitable));
  auto [ec, results] = co_await std::move(resolve);
  if (ec) co_return FailWrap("invalid downstream address " + address, Error::FromCode(ec));
  // A lookup with no error but no results is a failure too.
  if (results.empty()) {
    co_return FailWrap("invalid downstream address " + address, Error::New("no address found"));
  }
  co_return Ok();
}

Result<std::string> startCredentialTunnel(const RequestTaskEnv& env, const std::string& uuid,
                                          const std::string& objId,
                                          const records::P2PCredentialStructure& credential,
                                          const std::string& downstream) {
  // Without a tunnel starter, nothing is opened.
  if (!env.startTunnel) return Fail("tunnel service not initialized");
  // A port beyond int must still meet the port rules, not wrap into range.
  const std::int64_t wanted = credential.UpstreamPort;
  // Port values below zero or above int's range become -1 instead of being narrowed; narrowing
  // 4294967297 to a 32-bit int would give 1.
  const int port = wanted < 0 || wanted > std::numeric_limits<int>::max() ? -1 : static_cast<int>(wanted);
  return env.startTunnel(uuid, objId, credential.P2PKey, port, credential.UpstreamAddress, downstream);
}

}  // namespace caldrix::requests::detail
