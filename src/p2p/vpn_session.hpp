#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace caldrix::p2p {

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
};

}  // namespace caldrix::p2p
