#include "dial/tls_conn.hpp"
#include "trusted/vpn_tunnel.hpp"

namespace caldrix::trusted {

Result<std::shared_ptr<VPNTunnel>> StartVPNTunnel(const dial::Dialer& dialer,
                                                  const TrustedStartDeps& deps,
                                                  const VPNSession& session) {
  auto conn = dial::DialDownstreamConn(*dialer.Tls(), dialer.Timeout(), session.SessionKey,
                                       session.ServerAddr);
  // The text keeps the details; the mark lets the agent hide them.
  if (!conn) {
    return Fail(Error::WithCause("trusted: dial downstream: " + conn.error().Text(), DialFailed()));
  }
  return StartVPNTunnelConn(deps, session, std::move(*conn));
}

}  // namespace caldrix::trusted
