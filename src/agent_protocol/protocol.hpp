#pragma once

// The envelope of every line between the client and the agent, its encoding
// and decoding, and the names both programs share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace caldrix::agent_protocol {

inline constexpr int kProtocolVersion = 1;
// Longest line either side accepts, before its line feed.
inline constexpr std::size_t kMaxLineBytes = 65535;
inline constexpr std::string_view kDefaultSocketPath = "/run/caldrix/agent.sock";
// Overrides the socket path in both programs (tests, side-by-side installs).
inline constexpr const char* kSocketEnv = "CALDRIX_AGENT_SOCKET";

// The socket path: $CALDRIX_AGENT_SOCKET when set, else the default.
std::string SocketPath();
// The product version both programs report ("3.0.2").
const char* ProductVersion();

namespace op {
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kStartTunnel = "start_tunnel";
inline constexpr std::string_view kStopTunnel = "stop_tunnel";
inline constexpr std::string_view kStatus = "status";
// Every connection and tunnel of the agent; answered for root peers only.
inline constexpr std::string_view kAgentStatus = "agent_status";
}  // namespace op

namespace code {
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kVersionMismatch = "version_mismatch";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kValidationFailed = "validation_failed";
inline constexpr std::string_view kTunnelLimit = "tunnel_limit";
inline constexpr std::string_view kTunnelStartFailed = "tunnel_start_failed";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kBusy = "busy";
}  // namespace code

inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kTypeEvent = "event";
inline constexpr std::string_view kEventTunnelClosed = "tunnel_closed";
// A tunnel's stream was lost and is being redialled; and it is back.
inline constexpr std::string_view kEventTunnelReconnecting = "tunnel_reconnecting";
inline constexpr std::string_view kEventTunnelReconnected = "tunnel_reconnected";

struct ErrorDetail {
  std::string code;
  std::string message;
};

// One message. Raw members hold JSON text; empty means absent.
struct Envelope {
  std::string type;
  std::uint64_t id = 0;
  std::string op;
  std::string params;
  std::optional<bool> ok;
  std::string result;
  std::optional<ErrorDetail> error;
  std::string event;
  std::string data;
};

// One JSON object without the line feed; members in the protocol's order,
// empty ones left out.
std::string EncodeEnvelope(const Envelope& env);
Result<Envelope> DecodeEnvelope(std::string_view line);

Envelope Request(std::uint64_t id, std::string_view op, std::string params);
Envelope ResponseOK(std::uint64_t id, std::string result);
Envelope ResponseErr(std::uint64_t id, std::string_view code, std::string message);
Envelope Event(std::string_view name, std::string data);

}  // namespace caldrix::agent_protocol
