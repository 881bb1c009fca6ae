#pragma once

// The checks every start request passes, in the client before anything is
// sent and again in the agent. The texts reach the user.

#include <string_view>

#include "core/error.hpp"
#include "agent_protocol/records.hpp"
#include "agent_protocol/rfc3339.hpp"

namespace caldrix::agent_protocol {

inline constexpr int kMaxTunnelIdChars = 128;
inline constexpr std::size_t kMaxSessionKeyBytes = 512;
inline constexpr std::size_t kMaxAllowedIPs = 32;
inline constexpr std::chrono::hours kMaxLifetime{24};

// `params` may be null ("missing params"). `now` is the current time.
Status ValidateStartTunnel(const StartTunnelParams* params, TimePoint now);
Status ValidateStartTunnel(const StartTunnelParams* params);
Result<ZonedTime> ParseExpiry(std::string_view text);

Status validateServerAddr(std::string_view address);
Status validateAssignedIP(std::string_view text);
Status validateAllowedIP(std::string_view text);

}  // namespace caldrix::agent_protocol
