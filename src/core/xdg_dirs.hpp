#pragma once

#include <string>

#include "core/error.hpp"

// The one place that reads where this user's folders are and their
// environment overrides. A relative override is ignored, as the XDG rules
// ask: it would name a folder under whatever the working directory is.
namespace caldrix {

// $HOME, else the password database's home of the effective user.
Result<std::string> UserHome();
// $XDG_CONFIG_HOME, else ~/.config.
Result<std::string> UserConfigHome();
// $XDG_CACHE_HOME, else ~/.cache.
Result<std::string> UserCacheHome();
// $XDG_STATE_HOME, else ~/.local/state.
Result<std::string> UserStateHome();
// The folder that holds the client's log folder: $TMPDIR when it is set;
// else this user's state folder, never the shared /tmp, where another user
// can take the names first. /tmp only when neither can be known.
std::string LogBaseDir();
// $XDG_RUNTIME_DIR as set, or empty: callers check the folder before use.
std::string UserRuntimeDir();
// $TMPDIR, else /tmp.
std::string TempDir();

}  // namespace caldrix
