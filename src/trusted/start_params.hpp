#pragma once

// A trusted connection's session as the agent's start request carries it,
// both ways: the client's managers send it, the agent starts from it.

#include <string>

#include "agent_protocol/records.hpp"
#include "core/error.hpp"
#include "trusted/vpn_session.hpp"

namespace caldrix::trusted {

// The start request of a session; the interface name and the routing are
// the agent's to choose, so they are not carried. The expiry is sent in
// whole seconds in the machine's own zone.
agent_protocol::StartTunnelParams sessionToParams(const std::string& tunnelId, const VPNSession& session);

// The session a start request describes, without an interface name or
// routing; an expiry that does not parse is an error.
Result<VPNSession> paramsToSession(const agent_protocol::StartTunnelParams& params);

// "invalid trusted connection session: <the check's text>".
Status validateSession(const std::string& tunnelId, const VPNSession& session);

}  // namespace caldrix::trusted
