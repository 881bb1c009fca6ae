#pragma once

#include <memory>

#include "core/error.hpp"
#include "shell/gtk_shell.hpp"

namespace caldrix::shell {

// Loads the window module from the program's own folder (never from a path
// the environment names) and makes the window. The module stays loaded for
// the rest of the process: the window's code lives in it. Fails like
// GtkShell::Create without a display, and when the module cannot be loaded.
Result<std::unique_ptr<Shell>> OpenWindow(const GtkShell::Config& config);

}  // namespace caldrix::shell
