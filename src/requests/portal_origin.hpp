#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

// How a portal is named: by its origin. Pure text work, shared by the
// request task, the settings and their fuzz harnesses.
namespace caldrix::requests {

// The origin of an https address as a browser shows it: "https://" + the
// host in lower case + ":port" unless it is 443. Addresses with a user name,
// percent escapes or other characters a host cannot hold are refused, so the
// origin shown is always the server that is called.
Result<std::string> PortalOrigin(std::string_view url);

inline constexpr std::size_t kMaxApprovedListEntries = 1024;

struct ApprovedList {
  std::set<std::string> origins;
  // Lines that name no https origin; they approve nothing.
  std::vector<std::string> badLines;
};

// The administrator's list as text: one origin (or https address) per line;
// blank lines and lines starting with '#' are skipped; at most
// kMaxApprovedListEntries origins.
ApprovedList ParseApprovedPortals(std::string_view text);

}  // namespace caldrix::requests
