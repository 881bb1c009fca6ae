#pragma once

// Installing, removing, starting and stopping the agent's systemd service:
// the unit file, the polkit rule that lets active local users start it, and
// the waits for its state.

#include <chrono>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "agent_service/service_control.hpp"

namespace caldrix::agent {

inline constexpr const char* kUnitDirEnv = "CALDRIX_AGENT_UNIT_DIR";
inline constexpr const char* kPolkitDirEnv = "CALDRIX_AGENT_POLKIT_DIR";
inline constexpr std::chrono::seconds kStateWait{15};

struct ServicePaths {
  std::string unitFile;    // /etc/systemd/system/CaldrixAgent.service
  std::string polkitFile;  // /etc/polkit-1/rules.d/50-caldrix-agent.rules
};

// The defaults, or the folders named by the two variables above.
ServicePaths DefaultServicePaths();

// The unit running `exe run` (plus `-env dev` for the dev label).
Result<std::string> UnitText(const std::string& exe, const std::string& label);
std::string PolkitRule();

// Writes (or rewrites) the unit and the rule, reloads and enables the unit.
// A rule that cannot be written is returned as a warning; the install stands.
Result<std::optional<Error>> InstallService(agent_service::ServiceControl& svc, const ServicePaths& paths,
                                            const std::string& exe, const std::string& label);
// Stops, disables and removes the unit and the rule; nothing installed is fine.
Status UninstallService(agent_service::ServiceControl& svc, const ServicePaths& paths);
Status StartServiceCmd(agent_service::ServiceControl& svc, std::chrono::milliseconds wait = kStateWait);
Status StopServiceCmd(agent_service::ServiceControl& svc, std::chrono::milliseconds wait = kStateWait);

}  // namespace caldrix::agent
