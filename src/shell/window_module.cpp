#include "shell/window_module.hpp"

extern "C" __attribute__((visibility("default"))) void caldrix_window_create(
    const caldrix::shell::GtkShell::Config* config,
    caldrix::Result<std::unique_ptr<caldrix::shell::Shell>>* out) {
  auto made = caldrix::shell::GtkShell::Create(*config);
  if (!made) {
    *out = caldrix::Fail(made.error());
    return;
  }
  *out = std::unique_ptr<caldrix::shell::Shell>(std::move(*made));
}

// The loader casts the symbol to this type: a mismatch fails to compile here.
[[maybe_unused]] static constexpr caldrix::shell::WindowModuleEntry kEntryMatches =
    &caldrix_window_create;
