/*
 * Resolves the user's home, the XDG base folders, the runtime folder and the temp folder from the
 * environment. A variable is used only when its value starts with '/'. Each XDG getter takes its
 * override if absolute, else UserHome plus a fixed subpath. UserHome falls back from $HOME to the
 * password entry of the effective uid.
 */
#include "core/xdg_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace caldrix {
namespace {

// The variable's value when it is an absolute path.
std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : std::string();
}

Result<std::string> underHome(const char* override, const char* below) {
  if (std::string dir = absoluteEnv(override); !dir.empty()) return dir;
  auto home = UserHome();
  // The message names both variables, since either one would have served.
  if (!home) return Fail("neither $" + std::string(override) + " nor $HOME is defined");
  return *home + "/" + below;
}

}  // namespace

Result<std::string> UserHome() {
  if (std::string home = absoluteEnv("HOME"); !home.empty()) return home;
  // getpwuid_r: other threads may look users up at the same time.
  passwd pw{};
  passwd* found = nullptr;
  // If the entry does not fit in this buffer, getpwuid_r fails, and the function reports $HOME as
  // undefined.
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return Fail("$HOME is not defined");
}

Result<std::string> UserConfigHome() { return underHome("XDG_CONFIG_HOME", ".config"); }

Result<std::string> UserCacheHome() { return underHome("XDG_CACHE_HOME", ".cache"); }

Result<std::string> UserStateHome() { return underHome("XDG_STATE_HOME", ".local/state"); }

std::string LogBaseDir() {
  if (std::string tmp = absoluteEnv("TMPDIR"); !tmp.empty()) return tmp;
  // When this falls back to TempDir, $TMPDIR was already found not absolute, so TempDir returns
  // /tmp.
  return UserStateHome().value_or(TempDir());
}

std::string UserRuntimeDir() { return absoluteEnv("XDG_RUNTIME_DIR"); }

std::string TempDir() {
  std::string dir = absoluteEnv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

}  // namespace caldrix
