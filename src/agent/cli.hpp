#pragma once

// The agent's command line: run (under systemd), debug (console), service
// install|uninstall|start|stop, status and version.

#include <functional>
#include <memory>

#include "core/logger.hpp"
#include "trusted/tunnel.hpp"
#include "agent_service/service_control.hpp"

namespace caldrix::agent {

struct CliDeps {
  // How tunnels are started, made once the agent's logger and environment
  // label are known.
  std::function<trusted::TrustedTunnelStarter(const log::Logger& logger, const std::string& env)> makeStarter;
  // The service manager of the `service` commands; null: systemctl.
  std::shared_ptr<agent_service::ServiceControl> services;
};

int Main(int argc, char** argv, CliDeps deps);

}  // namespace caldrix::agent
