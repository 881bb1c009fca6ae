#pragma once

#include <chrono>
#include <string>

#include "trusted/vpn_session.hpp"

namespace caldrix::testing {

// A session that passes every start check, ending at `expiresAt`.
inline trusted::VPNSession SampleSession(std::chrono::system_clock::time_point expiresAt) {
  trusted::VPNSession s;
  s.SessionKey = "item-key";
  s.ServerAddr = "portal.test:443";
  s.AssignedIP = "10.8.0.2/24";
  s.AllowedIPs = {"10.1.0.0/16", "10.2.0.0/16"};
  s.ClientPrivateKey = std::string(64, 'a');
  s.ServerPublicKey = std::string(64, 'b');
  s.ExpiresAt = expiresAt;
  return s;
}

}  // namespace caldrix::testing
