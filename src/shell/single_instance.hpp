#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace caldrix::shell {

// What a second launch hands to the running instance.
struct Launch {
  std::vector<std::string> args;
  std::string workingDir;
};

// Where the lock and socket live: XDG_RUNTIME_DIR when it is an existing
// folder of this user; else tmpBase/caldrix-<uid>, made for this user alone;
// when another user holds that name, cacheHome/CaldrixClient/run. Every
// launch of the user takes the same steps, so all meet in one folder.
std::string ChooseRuntimeDir(const std::string& xdgRuntimeDir, const std::string& tmpBase,
                             const std::string& cacheHome);

// One running instance per user and id: a lock file plus a Unix socket in
// $XDG_RUNTIME_DIR (else /tmp/caldrix-<uid>). The instance that holds the
// lock listens; a later launch sends it its arguments and ends.
class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(std::string id);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // True: this process is the instance (lock held, listening). False: another
  // instance runs and has been handed `launch`.
  Result<bool> Acquire(const Launch& launch);
  // True: this process is the instance (lock held, listening). False: another
  // instance runs; it is told nothing.
  Result<bool> Hold();
  // The listening socket, for the caller's event loop; -1 before Acquire.
  int ListenFd() const { return listenFd_; }
  // Accepts one waiting hand-over; nullopt when it was not readable.
  std::optional<Launch> AcceptOne();

  // One JSON line; every argument and the folder keep their exact bytes.
  static std::string Encode(const Launch& launch);
  // Nullopt for anything Encode does not write.
  static std::optional<Launch> Decode(const std::string& text);

 private:
  Status HandOver(const Launch& launch);

  std::string lockPath_;
  std::string socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
};

}  // namespace caldrix::shell
