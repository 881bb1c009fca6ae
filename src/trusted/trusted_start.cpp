/*
 * Builds the starter that dials and runs trusted connections with the real engine, and strips key
 * lines from the engine's counter text.
 */
#include "trusted/trusted_start.hpp"

#include "core/text.hpp"
#include "trusted/vpn_tunnel.hpp"

namespace caldrix::trusted {
std::string WithoutKeys(const std::string& uapi) {
  std::string out;
  for (const std::string& line : text::Split(uapi, '\n')) {
    // Empty lines are dropped as well, so each kept line ends in exactly one newline.
    if (line.empty() || line.starts_with("private_key=") || line.starts_with("preshared_key=")) {
      continue;
    }
    out += line;
    out += '\n';
  }
  return out;
}

TrustedTunnelStarter NewTrustedTunnelStarter(std::shared_ptr<const dial::Dialer> dialer,
                                             std::string envType, log::Logger logger) {
  // The dialer and deps are captured once; each call dials afresh and hands the VPNTunnel out as a
  // Tunnel.
  return [dialer = std::move(dialer), deps = WithRealEngine(std::move(envType), std::move(logger))](
             const VPNSession& session) -> Result<std::shared_ptr<Tunnel>> {
    auto started = StartVPNTunnel(*dialer, deps, session);
    if (!started) return Fail(started.error());
    return std::shared_ptr<Tunnel>(std::move(*started));
  };
}

}  // namespace caldrix::trusted
