#pragma once

#include <string>
#include <vector>

// The administrator's list of approved portals as tests set it: a file of
// origins and the variable that points the client at it instead of
// /etc/caldrix/approved-portals.
namespace caldrix::testing {

inline constexpr const char* kApprovedPortalsVar = "CALDRIX_APPROVED_PORTALS_FILE";

// Writes `origins` one per line to `path`, readable by every user (a client
// started as another user reads it too) and writable by its owner alone.
// Returns `path`.
std::string WriteApprovedPortals(const std::string& path, const std::vector<std::string>& origins);

// The same, and points this process's client code at the file.
void ApprovePortalsInThisProcess(const std::string& path, const std::vector<std::string>& origins);

}  // namespace caldrix::testing
