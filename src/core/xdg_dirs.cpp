#include "core/xdg_dirs.hpp"

#include <cstdlib>

namespace caldrix {

Result<std::string> UserConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail("neither $XDG_CONFIG_HOME nor $HOME is defined");
  }
  return std::string(home) + "/.config";
}

}  // namespace caldrix
