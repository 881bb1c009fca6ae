#pragma once

#include <memory>

#include "core/error.hpp"
#include "shell/gtk_shell.hpp"

namespace caldrix::shell {

// The window lives in a module of its own (libcaldrix_window.so, beside the
// program in the build tree, in its private library folder when installed)
// so that a client without a window never maps GTK or WebKit. Its one entry
// point, found by this name, makes the window like
// GtkShell::Create. Both sides are built from the same sources with the same
// compiler, so C++ types may cross.
inline constexpr const char* kWindowModuleFile = "libcaldrix_window.so";
inline constexpr const char* kWindowModuleEntry = "caldrix_window_create";
using WindowModuleEntry = void (*)(const GtkShell::Config* config,
                                   Result<std::unique_ptr<Shell>>* out);

}  // namespace caldrix::shell
