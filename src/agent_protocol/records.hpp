#pragma once

// The parameter, result and event records carried in envelopes. ToJson writes
// members in the protocol's order; FromJson applies the decoding rules and
// fails on a member of the wrong type.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace caldrix::agent_protocol {

struct HelloParams {
  std::int64_t protocolVersion = 0;
  std::string clientVersion;
};

struct HelloResult {
  std::int64_t protocolVersion = 0;
  std::string agentVersion;
};

struct StartTunnelParams {
  std::string tunnelId;
  std::string serverAddr;
  std::string sessionKey;
  std::string assignedIp;
  std::vector<std::string> allowedIps;
  std::string clientPrivateKey;
  std::string serverPublicKey;
  std::string expiresAt;
};

struct StartTunnelResult {
  std::string tunnelId;
  std::string interfaceName;
  std::string expiresAt;
};

struct StopTunnelParams {
  std::string tunnelId;
};

// What a running tunnel carried and the state of its stream, as both
// status answers give it.
struct TunnelFigures {
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  // Seconds since the last handshake; -1 when there was none.
  std::int64_t handshakeAgeSec = -1;
  std::int64_t reconnects = 0;
  bool reconnecting = false;
};

struct TunnelStatus {
  std::string tunnelId;
  std::string interfaceName;
  std::string serverAddr;
  std::string assignedIp;
  std::string startedAt;
  std::string expiresAt;
  TunnelFigures figures;
};

struct StatusResult {
  std::vector<TunnelStatus> tunnels;
};

struct TunnelClosedEvent {
  std::string tunnelId;
  std::string reason;
  std::string message;
};

// The data of "tunnel_reconnecting" (with why the stream dropped) and of
// "tunnel_reconnected" (without).
struct TunnelLinkEvent {
  std::string tunnelId;
  std::string reason;
  std::int64_t reconnects = 0;
};

// One tunnel as the administrator's status view shows it.
struct AdminTunnel {
  std::string tunnelId;
  std::int64_t slot = 0;
  std::string interfaceName;
  std::string serverAddr;
  std::string startedAt;
  std::string expiresAt;
  TunnelFigures figures;
};

struct AdminConnection {
  std::int64_t uid = 0;
  std::int64_t pid = 0;
  std::vector<AdminTunnel> tunnels;
};

struct AdminStatusResult {
  std::string agentVersion;
  std::vector<AdminConnection> connections;
};

std::string ToJson(const HelloParams& r);
std::string ToJson(const HelloResult& r);
std::string ToJson(const StartTunnelParams& r);
std::string ToJson(const StartTunnelResult& r);
std::string ToJson(const StopTunnelParams& r);
std::string ToJson(const StatusResult& r);
std::string ToJson(const TunnelClosedEvent& r);
std::string ToJson(const TunnelLinkEvent& r);
std::string ToJson(const AdminStatusResult& r);

Status FromJson(std::string_view raw, HelloParams& r);
Status FromJson(std::string_view raw, HelloResult& r);
Status FromJson(std::string_view raw, StartTunnelParams& r);
Status FromJson(std::string_view raw, StartTunnelResult& r);
Status FromJson(std::string_view raw, StopTunnelParams& r);
Status FromJson(std::string_view raw, StatusResult& r);
Status FromJson(std::string_view raw, TunnelClosedEvent& r);
Status FromJson(std::string_view raw, TunnelLinkEvent& r);
Status FromJson(std::string_view raw, AdminStatusResult& r);

}  // namespace caldrix::agent_protocol
