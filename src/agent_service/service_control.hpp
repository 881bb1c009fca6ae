#pragma once

// The agent's system service as both programs control it: the client asks
// whether it is installed and starts it (its self-heal start); the agent's
// command line also reloads, enables, disables and stops it. Linux: systemd.

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace caldrix::agent_service {

inline constexpr std::string_view kServiceName = "CaldrixAgent";
inline constexpr std::string_view kUnitName = "CaldrixAgent.service";

struct ServiceStatus {
  bool installed = false;
  bool running = false;
  std::string state;  // systemd's ActiveState ("active", "inactive", ...)
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual Result<ServiceStatus> Query() = 0;
  // Asks for a start and does not wait for it.
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  // Reads changed unit files.
  virtual Status Reload() = 0;
  virtual Status Enable() = 0;
  virtual Status Disable() = 0;
};

// What `systemctl show --property=LoadState,ActiveState` printed.
ServiceStatus ParseSystemctlShow(std::string_view output);

// systemctl. A refusal by systemd or polkit carries EACCES.
std::shared_ptr<ServiceControl> NewSystemctl();

}  // namespace caldrix::agent_service
