#pragma once

#include <chrono>
#include <string>

#include "core/error.hpp"
#include "agent_protocol/records.hpp"

namespace caldrix::agent {

// Asks the running agent for every connection and tunnel (root only).
Result<agent_protocol::AdminStatusResult> QueryAdminStatus(const std::string& socketPath);
// One line per tunnel (or per connection without tunnels), for people.
std::string FormatAdminTable(const agent_protocol::AdminStatusResult& s, std::chrono::system_clock::time_point now);

}  // namespace caldrix::agent
