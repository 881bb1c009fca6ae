/*
 * Starts a trusted VPN tunnel for a session. StartVPNTunnel dials the portal's tunnel endpoint
 * over TLS with the service's context and timeout, sending the session key. It hands the
 * connection to StartVPNTunnelConn, which passes environment type, logger and device factory to
 * the engine start. A dial failure is reported with DialFailed as its cause.
 */
#include "p2p/tls_conn.hpp"
#include "p2p/trusted_tunnel.hpp"
#include "p2p/tunnel_service.hpp"
#include "p2p/vpn_tunnel.hpp"

namespace caldrix::p2p {

Result<std::shared_ptr<VPNTunnel>> TunnelService::StartVPNTunnel(const VPNSession& session,
                                                                 const DeviceFactory& newDevice) {
  auto conn = DialDownstreamConn(*tlsContext(), Timeout(), session.SessionKey, session.ServerAddr);
  // The text keeps the details; the mark lets the agent hide them.
  if (!conn) return Fail(Error::WithCause("trusted: dial downstream: " + conn.error().Text(), DialFailed()));
  return StartVPNTunnelConn(session, std::move(*conn), newDevice);
}

Result<std::shared_ptr<VPNTunnel>> TunnelService::StartVPNTunnelConn(
    const VPNSession& session, std::shared_ptr<TlsConn> stream, const DeviceFactory& newDevice) {
  const TrustedStartDeps deps{envType(), logger(), newDevice};
  return p2p::StartVPNTunnelConn(deps, session, std::move(stream));
}

}  // namespace caldrix::p2p
