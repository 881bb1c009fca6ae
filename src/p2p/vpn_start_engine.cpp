#include "p2p/tunnel_service.hpp"
#include "p2p/vpn_tunnel.hpp"

namespace caldrix::p2p {

// Kept apart from the rest of the start: only programs that run trusted
// connections pull in the engine.
Result<std::shared_ptr<VPNTunnel>> TunnelService::StartVPNTunnel(const VPNSession& session) {
  return StartVPNTunnel(session, &wg::Device::Create);
}

}  // namespace caldrix::p2p
