/*
 * Writes one origin per line, truncating any earlier file and closing it before setting mode 0644;
 * ApprovePortalsInThisProcess also exports the path in kApprovedPortalsVar, replacing any existing
 * value.
 */
#include "support/approved_portals.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace caldrix::testing {

std::string WriteApprovedPortals(const std::string& path, const std::vector<std::string>& origins) {
  {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& origin : origins) out << origin << "\n";
  }
  ::chmod(path.c_str(), 0644);
  return path;
}

void ApprovePortalsInThisProcess(const std::string& path, const std::vector<std::string>& origins) {
  ::setenv(kApprovedPortalsVar, WriteApprovedPortals(path, origins).c_str(), 1);
}

}  // namespace caldrix::testing
