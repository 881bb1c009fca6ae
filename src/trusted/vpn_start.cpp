#include "dial/tls_conn.hpp"
#include "dial/tls_dial.hpp"
#include "trusted/vpn_tunnel.hpp"

namespace caldrix::trusted {

Result<std::shared_ptr<VPNTunnel>> StartVPNTunnel(const dial::Dialer& dialer,
                                                  const TrustedStartDeps& deps,
                                                  const VPNSession& session,
                                                  RedialSettings redial) {
  auto conn = dial::DialDownstreamConn(*dialer.Tls(), dialer.Timeout(), session.SessionKey,
                                       session.ServerAddr);
  // The text keeps the details; the mark lets the agent hide them.
  if (!conn) {
    return Fail(Error::WithCause("trusted: dial downstream: " + conn.error().Text(), DialFailed()));
  }
  // The same endpoint, the same header: the portal takes the session back.
  StreamDialer again = [tls = dialer.Tls(), timeout = dialer.Timeout(), key = session.SessionKey,
                        address = session.ServerAddr] {
    return dial::DialDownstreamTlsConn(*tls, timeout, key, address);
  };
  return StartVPNTunnelConn(deps, session, std::move(*conn), StreamRecovery{std::move(again), redial});
}

}  // namespace caldrix::trusted
