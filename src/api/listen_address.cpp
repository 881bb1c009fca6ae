/*
 * Turns a "host:port" listen address into a numeric loopback endpoint to bind. The port must be a
 * decimal number up to 65535. Only "localhost" is resolved as a name; any other host must be a
 * numeric literal. Every resolved address must be loopback, and the chosen one is written back as
 * numeric text.
 */
#include "api/listen_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "core/host_port.hpp"
#include "core/text.hpp"

namespace caldrix::api {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // An IPv4-mapped address (::ffff:a.b.c.d) keeps the IPv4 address in its last four bytes, so
    // byte 12 is that address's first byte.
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string NumericHost(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {0};
  // The buffer starts zeroed, so a failed getnameinfo yields an empty string.
  getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

}  // namespace

Result<ListenEndpoint> ResolveListenAddress(std::string_view addr) {
  const auto bad = [&](const std::string& why) {
    return Fail("listen address \"" + std::string(addr) + "\": " + why);
  };
  auto split = net::SplitHostPort(addr);
  if (!split) return FailWrap("listen address \"" + std::string(addr) + "\"", split.error());
  const std::string_view host = split->host;
  const std::string_view portText = split->port;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars takes no sign, and the end check refuses trailing text, so "80x" and "+80" fail
  // while port 0 passes.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return bad("invalid port");
  }
  if (host.empty()) return bad("a loopback host is required");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Other names are never looked up: only "localhost" is known to stay local.
  const bool isLocalhost = text::EqualFold(host, "localhost");
  if (!isLocalhost) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* raw = nullptr;
  const std::string hostStr(host);
  if (const int rc = getaddrinfo(hostStr.c_str(), nullptr, &hints, &raw); rc != 0) {
    // With AI_NUMERICHOST any other name fails here, and that is reported as not loopback rather
    // than as a lookup error.
    return bad(isLocalhost ? gai_strerror(rc) : "not a loopback address");
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // One non-loopback result refuses the whole address, even when the others are loopback.
    if (!IsLoopback(ai->ai_addr)) return bad("not a loopback address");
    // Like the usual "localhost" listener: IPv4 first when both exist.
    if (chosen == nullptr || (chosen->ai_family != AF_INET && ai->ai_family == AF_INET)) {
      chosen = ai;
    }
  }
  if (chosen == nullptr) return bad("no address");
  return ListenEndpoint{NumericHost(chosen->ai_addr, chosen->ai_addrlen),
                        static_cast<std::uint16_t>(port)};
}

}  // namespace caldrix::api
