#include "support/guarded_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace caldrix::testing {
namespace {

struct Message {
  std::int32_t op;  // 1: watch, 2: forget
  std::int32_t pgid;
  std::int64_t start;
};

// ---- the watcher: a forked copy of a threaded process, so only system calls ----

// The leader's start time (field 22 of /proc/PID/stat), or -1 when it is gone.
std::int64_t StartTimeOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The name may hold spaces and parentheses: fields count from the last ')'.
  const char* p = nullptr;
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] == ')') p = buf + i;
  if (p == nullptr) return -1;
  int field = 2;
  for (++p; *p != '\0' && field < 22; ++p)
    if (*p == ' ') ++field;
  std::int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
  return v;
}

bool GroupAlive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

[[noreturn]] void Watch(int readFd) {
  // Holding a copy of the test's sockets or output pipe would keep them open
  // after the test closes them.
  if (readFd != 3 && ::dup2(readFd, 3) < 0) ::_exit(1);
  ::close_range(4, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (null > 3) ::close(null);
  readFd = 3;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_IGN);
  constexpr int kMax = 4096;
  static Message groups[kMax];
  int count = 0;
  for (;;) {
    Message m{};
    const ssize_t n = ::read(readFd, &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;  // the test is gone
    if (m.op == 1 && count < kMax) groups[count++] = m;
    if (m.op == 2) {
      for (int i = 0; i < count; ++i) {
        if (groups[i].pgid == m.pgid) groups[i] = groups[--count];
      }
    }
  }
  // A number whose leader lives with another start time is somebody else's
  // group now; a group whose leader is gone still holds its number.
  int live = 0;
  for (int i = 0; i < count; ++i) {
    const std::int64_t start = StartTimeOf(groups[i].pgid);
    if ((start == -1 || start == groups[i].start) && GroupAlive(groups[i].pgid)) groups[live++] = groups[i];
  }
  for (int i = 0; i < live; ++i) ::kill(-groups[i].pgid, SIGTERM);
  const timespec tick{0, 100 * 1000 * 1000};
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    for (int i = 0; i < live; ++i) any = any || GroupAlive(groups[i].pgid);
    if (!any) ::_exit(0);
    ::nanosleep(&tick, nullptr);
  }
  for (int i = 0; i < live; ++i) ::kill(-groups[i].pgid, SIGKILL);
  ::_exit(0);
}

// ---- the test's side ----

std::mutex& WatcherMu() {
  static std::mutex mu;
  return mu;
}
int watcherFd = -1;

// Started on first use; -1 when it could not be.
int WatcherFd() {
  if (watcherFd >= 0) return watcherFd;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(fds[1]);
    Watch(fds[0]);
  }
  ::close(fds[0]);
  watcherFd = fds[1];
  return watcherFd;
}

void Tell(const Message& m) {
  std::lock_guard lock(WatcherMu());
  const int fd = WatcherFd();
  if (fd >= 0) (void)!::write(fd, &m, sizeof m);
}

std::string OnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', from);
    const std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    const std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string::npos) return name;
    from = colon + 1;
  }
}

}  // namespace

pid_t SpawnGuarded(const GuardedSpawn& spec) {
  if (spec.argv.empty()) return -1;
  // Everything the child needs is built before the fork: after it, a
  // threaded parent's child may only make system calls.
  const std::string program = OnPath(spec.argv[0]);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);
  std::vector<std::string> env = spec.env;
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string out = spec.outputPath.empty() ? "/dev/null" : spec.outputPath;
  {
    std::lock_guard lock(WatcherMu());
    if (WatcherFd() < 0) return -1;
  }
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return -1;
  }
  if (pid == 0) {
    if (spec.ownGroup) ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = 0;
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0 ||
        (spec.stdinFd >= 0 && ::dup2(spec.stdinFd, STDIN_FILENO) < 0)) {
      err = errno;
    } else {
      ::execve(program.c_str(), argp.data(), envp.data());
      err = errno;
    }
    (void)!::write(errPipe[1], &err, sizeof err);
    ::_exit(127);
  }
  // Also here, so the group exists before anyone signals it.
  if (spec.ownGroup) ::setpgid(pid, pid);
  ::close(errPipe[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(errPipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  Tell({1, pid, StartTimeOf(pid)});
  return pid;
}

void ForgetGuardedGroup(pid_t pid) {
  if (pid <= 0 || GroupAlive(pid)) return;
  Tell({2, pid, 0});
}

}  // namespace caldrix::testing
