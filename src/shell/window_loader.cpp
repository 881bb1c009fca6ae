/*
 * Finds the window module beside the running program, or else in a folder given relative to it,
 * loads it with dlopen and calls its entry point to build the shell. The program's path comes from
 * /proc/self/exe, so no environment variable steers the search. Each loading failure becomes an
 * error that points the user to --headless.
 */
#include "shell/window_loader.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "shell/window_module.hpp"

namespace caldrix::shell {

Result<std::unique_ptr<Shell>> OpenWindow(const GtkShell::Config& config) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("cannot find the program's folder: " + ec.message());
  // Beside the program (the build tree), else in the installed program's
  // private library folder.
  std::string path = (self.parent_path() / kWindowModuleFile).string();
  if (!std::filesystem::exists(path, ec)) {
    // Taken only when it exists; otherwise path keeps the candidate beside the program, so
    // dlopen's error names that file.
    const auto installed = (self.parent_path() / CALDRIX_WINDOW_MODULE_RELDIR / kWindowModuleFile).lexically_normal();
    if (std::filesystem::exists(installed, ec)) path = installed.string();
  }
  // Deliberately never closed: the window's code and vtables live in it.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return Fail("cannot load the window (" + std::string(why != nullptr ? why : path) +
                "): run with --headless to use the client without a window");
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(module, kWindowModuleEntry));
  if (entry == nullptr) {
    return Fail("the window module " + path +
                " does not fit this program: run with --headless to use the client without a window");
  }
  // out starts as a failure, so an entry point that returns without writing it still gives an
  // error.
  Result<std::unique_ptr<Shell>> out = Fail("the window module made no window");
  entry(&config, &out);
  return out;
}

}  // namespace caldrix::shell
