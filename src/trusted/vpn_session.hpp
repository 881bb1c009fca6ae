#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace caldrix::trusted {

// A tunnel that serves one ordinary user changes only that user's routing:
// its routes go into a table of its own, which a rule consults for that
// user's traffic alone (both families).
struct UserRouting {
  std::uint32_t uid = 0;
  std::uint32_t table = 0;
};

// The parameters of one trusted connection.
struct VPNSession {
  std::string SessionKey;  // sent as the session header; at most 512 bytes, may be empty
  std::string ServerAddr;  // host:port of the tunnel endpoint
  std::string AssignedIP;  // the adapter's address with prefix length
  std::vector<std::string> AllowedIPs;
  std::string ClientPrivateKey;  // 64 lower-case hex characters
  std::string ServerPublicKey;   // 64 lower-case hex characters
  std::chrono::system_clock::time_point ExpiresAt;
  std::string InterfaceName;  // empty: the default adapter name
  std::optional<UserRouting> Routing;  // empty: the main table, for everybody
};

}  // namespace caldrix::trusted
