#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace caldrix::osmanager {

// One line of /proc/self/mountinfo, the fields we need.
struct MountEntry {
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

std::vector<MountEntry> ParseMountInfo(std::string_view text);
Result<std::vector<MountEntry>> ReadMountInfo(const std::string& path = "/proc/self/mountinfo");

}  // namespace caldrix::osmanager
