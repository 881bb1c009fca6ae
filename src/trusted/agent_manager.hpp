#pragma once

// The client's manager that runs trusted connections through the privileged
// agent over its socket: one connection for all tunnels, opened on first
// use, the agent's service started when it is installed but stopped.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "trusted/manager.hpp"
#include "agent_service/service_control.hpp"

namespace caldrix::trusted {

struct AgentOptions {
  std::string socketPath;  // empty: the protocol's default (or its override)
  std::shared_ptr<agent_service::ServiceControl> service;  // null: systemctl
  uid_t serverUid = 0;  // the socket's server must run as this user (root)
  std::chrono::milliseconds dialTimeout{2000};
  std::chrono::milliseconds healWait{10000};
  std::chrono::milliseconds healRetry{500};
  std::chrono::milliseconds helloTimeout{5000};
  std::chrono::milliseconds startTimeout{60000};
  std::chrono::milliseconds stopTimeout{10000};
  std::chrono::milliseconds statusTimeout{10000};
  // One status answer serves every tunnel's counters for this long.
  std::chrono::milliseconds statusFresh{1000};
};

std::unique_ptr<Manager> newAgentManager(log::Logger logger, std::string env, std::string clientVersion,
                                         AgentOptions options = {});

// The fixed errors, compared by identity.
const Error& ErrAgentNotInstalled();
const Error& ErrAgentNotRunning();
const Error& ErrAgentAccessDenied();
const Error& ErrManagerShutDown();
// The cause of every VersionMismatchError.
const Error& ErrVersionMismatch();
// The cause of an AgentOpError with this code (its text is the agent's message).
const Error& AgentOpCode(std::string_view code);

}  // namespace caldrix::trusted
