#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace caldrix::rclonerc {

// One child process with its standard error on a pipe; standard input and
// output go to /dev/null. Kill never hits a reused pid: the child is only
// reaped under the same lock that Kill takes.
class ChildProcess {
 public:
  // `extraEnv` entries ("NAME=value") are added to the parent's environment.
  static Result<std::shared_ptr<ChildProcess>> Start(const std::string& path,
                                                     const std::vector<std::string>& args,
                                                     const std::vector<std::string>& extraEnv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The read end of the stderr pipe; the caller owns it after this call.
  int TakeStderr();
  void Kill();
  // Blocks until the child ends and reaps it; returns the wait status.
  int Wait();
  bool Reaped();

 private:
  ChildProcess(pid_t pid, int errFd) : pid_(pid), errFd_(errFd) {}
  pid_t pid_;
  int errFd_;
  std::mutex mu_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace caldrix::rclonerc
