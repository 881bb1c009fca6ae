#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace caldrix::api {

// A numeric loopback address to bind.
struct ListenEndpoint {
  std::string ip;  // "127.0.0.1" or "::1"
  std::uint16_t port = 0;
};

// Reads "host:port" ("[v6]:port" for IPv6 literals) and resolves the host.
// Only loopback is accepted: an empty host, a wildcard or a name that
// resolves to any other address is refused, since the API must never be
// reachable from other machines.
Result<ListenEndpoint> ResolveListenAddress(std::string_view addr);

}  // namespace caldrix::api
