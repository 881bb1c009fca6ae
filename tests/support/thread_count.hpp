#pragma once

#include <cstddef>
#include <filesystem>

namespace caldrix::testing {

// The threads this process has now.
inline std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace caldrix::testing
