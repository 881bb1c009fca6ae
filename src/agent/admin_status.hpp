#pragma once

#include <chrono>
#include <string>

#include "core/error.hpp"
#include "vpnipc/records.hpp"

namespace caldrix::agent {

// Asks the running agent for every connection and tunnel (root only).
Result<vpnipc::AdminStatusResult> QueryAdminStatus(const std::string& socketPath);
// One line per tunnel (or per connection without tunnels), for people.
std::string FormatAdminTable(const vpnipc::AdminStatusResult& s, std::chrono::system_clock::time_point now);

}  // namespace caldrix::agent
