#pragma once

#include "p2p/trusted_tunnel.hpp"

namespace caldrix::p2p {

class TunnelService;

// Starts trusted connections on `ts` with the real engine and hands them out
// as TrustedTunnel handles. `ts` must outlive every start.
TrustedTunnelStarter NewTrustedTunnelStarter(TunnelService& ts);

// The engine's "get=1" answer without its key lines, for owners that show
// or forward the counters.
std::string WithoutKeys(const std::string& uapi);

}  // namespace caldrix::p2p
