#pragma once

#include <string>

#include "core/error.hpp"

namespace caldrix {

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else ~/.config.
Result<std::string> UserConfigHome();

}  // namespace caldrix
