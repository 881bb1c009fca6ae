#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/done.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "trusted/tunnel.hpp"
#include "trusted/vpn_session.hpp"

namespace caldrix::trusted {

using trusted::VPNSession;

// Starts trusted connections, in-process or through the privileged agent.
class Manager {
 public:
  virtual ~Manager() = default;
  // Whether trusted connections can run here, and why not.
  virtual std::pair<bool, std::string> Available() = 0;
  virtual void Shutdown() = 0;
  virtual Result<std::shared_ptr<Tunnel>> StartVPNTunnel(const std::string& id,
                                                         const VPNSession& session) = 0;
};

// "<counter>.<id filtered to [A-Za-z0-9._-], at most 100 characters>".
std::string makeTunnelID(const std::string& id);

// The client's manager: in-process for a "dev" build run elevated, the
// privileged agent in every other case. `starter` runs in-process tunnels;
// `privErr` is the client's privilege check (present: in-process tunnels are
// unavailable).
std::unique_ptr<Manager> NewManager(std::optional<log::Logger> logger, const std::string& env,
                                    const std::string& clientVersion, trusted::TrustedTunnelStarter starter,
                                    std::optional<Error> privErr);
std::unique_ptr<Manager> newPlatformManager(log::Logger logger, const std::string& env,
                                            const std::string& clientVersion,
                                            trusted::TrustedTunnelStarter starter, std::optional<Error> privErr);
// newPlatformManager's choice with the elevation given.
std::unique_ptr<Manager> choosePlatformManager(log::Logger logger, const std::string& env,
                                               const std::string& clientVersion,
                                               trusted::TrustedTunnelStarter starter,
                                               std::optional<Error> privErr, bool elevated);
std::unique_ptr<Manager> newLocalManager(log::Logger logger, trusted::TrustedTunnelStarter starter,
                                         std::optional<Error> privErr);
// Effective uid 0, or CAP_NET_ADMIN in the effective set.
bool isProcessElevated();

// A starter for builds without the trusted-connection engine.
trusted::TrustedTunnelStarter UnavailableStarter(std::string reason);

// A manager for builds without a trusted-connection engine: never available,
// every start fails with the reason.
std::unique_ptr<Manager> NewUnavailableManager(log::Logger logger, std::string reason);

}  // namespace caldrix::trusted
