#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace caldrix::records {

// Free drives in order, and why there are fewer than asked for: the drives
// that were found are listed even then, so a caller that needs fewer can
// still use them.
struct DriveLetters {
  std::vector<std::string> drives;
  std::optional<Error> error;
};

}  // namespace caldrix::records
