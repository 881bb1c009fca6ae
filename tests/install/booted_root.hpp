#pragma once

// A Debian root booted with systemd as its PID 1 (systemd-nspawn -b, its own
// network), for tests that need the real service manager, D-Bus, logind and
// polkitd. Commands run inside through nsenter; the machine powers off and
// its files are removed when the object goes.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace caldrix::testing {

struct Ran {
  int status = -1;  // exit status; -1 when it did not end in time or was killed
  std::string output;
};

class BootedRoot {
 public:
  // Unpacks `tarball` below `dir` and boots it until systemd reports the
  // machine running. nullptr on failure, with the reason in `why`.
  static std::unique_ptr<BootedRoot> Boot(const std::string& tarball, const std::string& dir, std::string& why);
  ~BootedRoot();
  BootedRoot(const BootedRoot&) = delete;
  BootedRoot& operator=(const BootedRoot&) = delete;

  // As root inside, with a plain environment.
  Ran Exec(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(180)) const;
  Ran Shell(const std::string& script, std::chrono::seconds timeout = std::chrono::seconds(180)) const {
    return Exec({"/bin/sh", "-c", script}, timeout);
  }
  // As `user` in a logind session of its own, local and active, as after a
  // login at the machine. systemd expands $NAME in `script` from the
  // session's environment; $$ stands for a literal $.
  Ran AsUser(const std::string& user, const std::string& script) const;
  // The same session around a long-running command, as a transient unit
  // named `unit`; stopped with `systemctl stop`.
  Ran StartAsUser(const std::string& user, const std::string& unit, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env) const;

  // The machine's files as seen from here.
  const std::string& root() const { return root_; }
  // The machine's PID 1 as seen from here.
  pid_t init() const { return init_; }

 private:
  BootedRoot() = default;
  std::string dir_;
  std::string root_;
  pid_t nspawn_ = -1;
  pid_t init_ = -1;
  mutable int runs_ = 0;
};

// Joins the calling thread to `pid`'s network namespace for its lifetime:
// what the thread starts, listens on or connects to lives there.
class NetnsOf {
 public:
  explicit NetnsOf(pid_t pid);
  ~NetnsOf();
  NetnsOf(const NetnsOf&) = delete;
  NetnsOf& operator=(const NetnsOf&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

}  // namespace caldrix::testing
