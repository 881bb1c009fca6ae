/*
 * Starts a program with posix_spawn: standard input and output go to /dev/null, and standard error
 * goes to a pipe whose read end the object keeps until TakeStderr hands it over. Kill and the
 * reaping step of Wait take the same mutex and check reaped_, so a signal only goes to a pid that
 * has not been reaped yet.
 */
#include "rclonerc/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/close_on_exec.hpp"

extern char** environ;

namespace caldrix::rclonerc {

Result<std::shared_ptr<ChildProcess>> ChildProcess::Start(const std::string& path,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& extraEnv) {
  int fds[2];
  // Both ends close on exec; the dup2 onto descriptor 2 gives the child a copy that lacks that
  // flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return FailWrap("rc daemon stderr pipe", Error::FromErrno(errno));

  std::vector<std::string> argvStore;
  argvStore.push_back(path);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  // An inherited entry is dropped when an extraEnv entry has the same name, and the extra entries
  // are then appended; for example, an inherited RCLONE_RC_PASS gives way to the one passed in.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extraEnv) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  CloseAllButStandardStreams(&actions);

  // A process group of its own: a Ctrl+C in the terminal reaches only us, and
  // we drain and stop the daemon in order instead of losing pending uploads.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attrs, 0);

  // A failed exec in the child would flush our buffers a second time.
  std::fflush(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number and does not set errno, hence FromErrno(rc) below.
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attrs, argv.data(), envp.data());
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so the pipe reaches end-of-file once every copy in the child
  // is closed.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Fail(Error::FromErrno(rc));
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, fds[0]));
}

ChildProcess::~ChildProcess() {
  if (errFd_ >= 0) close(errFd_);
}

int ChildProcess::TakeStderr() {
  std::lock_guard lock(mu_);
  const int fd = errFd_;
  errFd_ = -1;
  return fd;
}

void ChildProcess::Kill() {
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

int ChildProcess::Wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
  }
  // Wait for the exit without reaping, so the pid stays ours until we hold the lock.
  siginfo_t info{};
  // Retried only on EINTR; any other failure falls through to waitpid, which blocks by itself.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  // When two Wait calls get here, the first reaps and stores the status and the second only
  // returns it.
  if (!reaped_) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    reaped_ = true;
  }
  return status_;
}

bool ChildProcess::Reaped() {
  std::lock_guard lock(mu_);
  return reaped_;
}

}  // namespace caldrix::rclonerc
