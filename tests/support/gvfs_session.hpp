#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace caldrix::testing {

// A private D-Bus session for gvfs: its own dbus-daemon on a socket in a temp
// runtime folder, which this process (and every program it starts) uses while
// the session lives. gvfs's daemons are started by the bus on demand and show
// their mounts in RuntimeDir()/gvfs through gvfsd-fuse. Destruction ends the
// bus, every process the bus started and any FUSE mount left, then restores
// the environment.
class GvfsSession {
 public:
  static Result<std::unique_ptr<GvfsSession>> Start();
  ~GvfsSession();
  GvfsSession(const GvfsSession&) = delete;
  GvfsSession& operator=(const GvfsSession&) = delete;

  const std::string& RuntimeDir() const { return runtime_; }
  std::string GvfsRoot() const { return runtime_ + "/gvfs"; }
  // The mark every process started by this bus carries in its environment.
  std::string BusMark() const { return "unix:path=" + runtime_ + "/bus"; }

 private:
  GvfsSession() = default;
  Status start();
  void stop();

  std::string root_, runtime_;
  pid_t busPid_ = -1;
  std::map<std::string, std::optional<std::string>> savedEnv_;
};

// Why no gvfs session can run here (no gio, gvfsd, gvfsd-fuse, dbus-daemon or
// usable /dev/fuse); empty when one can.
std::string GvfsUnavailableReason();

}  // namespace caldrix::testing
