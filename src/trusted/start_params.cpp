/*
 * Converts a trusted connection's session to the agent's start request and back, and validates a
 * session by converting it and running the start-request check. One table of member-pointer pairs
 * drives both conversions, so a string field listed there is carried in both directions.
 */
#include "trusted/start_params.hpp"

#include "agent_protocol/rfc3339.hpp"
#include "agent_protocol/validate.hpp"

namespace caldrix::trusted {
namespace {

using agent_protocol::StartTunnelParams;

// The fields carried as they are, named once for both directions.
struct StringField {
  std::string VPNSession::*session;
  std::string StartTunnelParams::*params;
};
constexpr StringField kStringFields[] = {
    {&VPNSession::ServerAddr, &StartTunnelParams::serverAddr},
    {&VPNSession::SessionKey, &StartTunnelParams::sessionKey},
    {&VPNSession::AssignedIP, &StartTunnelParams::assignedIp},
    {&VPNSession::ClientPrivateKey, &StartTunnelParams::clientPrivateKey},
    {&VPNSession::ServerPublicKey, &StartTunnelParams::serverPublicKey},
};

}  // namespace

StartTunnelParams sessionToParams(const std::string& tunnelId, const VPNSession& s) {
  StartTunnelParams p;
  p.tunnelId = tunnelId;
  for (const auto& f : kStringFields) p.*f.params = s.*f.session;
  p.allowedIps = s.AllowedIPs;
  p.expiresAt = agent_protocol::FormatRFC3339(agent_protocol::InLocalZone(s.ExpiresAt));
  return p;
}

Result<VPNSession> paramsToSession(const StartTunnelParams& p) {
  auto expiry = agent_protocol::ParseExpiry(p.expiresAt);
  // An expiry that does not parse stops the conversion here, before any field is copied, and its
  // error is passed on.
  if (!expiry) return Fail(expiry.error());
  VPNSession s;
  for (const auto& f : kStringFields) s.*f.session = p.*f.params;
  s.AllowedIPs = p.allowedIps;
  s.ExpiresAt = expiry->at;
  return s;
}

Status validateSession(const std::string& tunnelId, const VPNSession& session) {
  // Checking the converted request means a session passes exactly when the request it would send
  // passes the agent's check.
  const auto params = sessionToParams(tunnelId, session);
  if (auto st = agent_protocol::ValidateStartTunnel(&params); !st)
    return FailWrap("invalid trusted connection session", st.error());
  return Ok();
}

}  // namespace caldrix::trusted
