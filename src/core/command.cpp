/*
 * Starts programs with posix_spawnp in one of two ways. In the first, standard input, output and
 * error go through pipes, and the caller reads the combined output and waits for the exit. In the
 * second, the standard streams go to /dev/null and the shared reaper waits for the child. spawn
 * does the work both share. lookPath and ExecutablePath only resolve paths and run nothing.
 */
#include "core/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/child_reaper.hpp"
#include "core/close_on_exec.hpp"
#include "core/text.hpp"

extern char** environ;

namespace caldrix::process {
namespace {

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int in = -1;
};

// With `capture`, the child reads standard input from inPipe and writes both output and error to
// outPipe; the parent keeps the other ends in `in` and `out`, and O_CLOEXEC on the pipes keeps
// those ends out of the child.
Result<Spawned> spawn(const std::vector<std::string>& argvIn, bool capture) {
  int outPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  if (capture && (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0))
    return Fail(Error::FromErrno(errno));
  // posix_spawnp takes mutable char pointers, so the strings are copied, and `store` must outlive
  // the call.
  std::vector<std::string> store = argvIn;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Comes after the dup2 and open actions, so descriptors 0 to 2 are set before everything above
  // them is closed.
  CloseAllButStandardStreams(&fa);
  std::fflush(nullptr);
  Spawned s;
  const int rc = posix_spawnp(&s.pid, store[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's pipe ends are closed here even when the spawn worked, so the read loop sees end of
  // file once the child side is gone.
  if (capture) {
    close(outPipe[1]);
    close(inPipe[0]);
    s.out = outPipe[0];
    s.in = inPipe[1];
  }
  if (rc != 0) {
    if (capture) {
      close(s.out);
      close(s.in);
    }
    return Fail(Error::FromErrno(rc));
  }
  return s;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

CommandResult execCommandCombinedOutput(const std::vector<std::string>& argv,
                                        const std::string& input) {
  if (argv.empty()) return {{}, Fail("no program")};
  auto s = spawn(argv, true);
  if (!s) return {{}, Fail(s.error())};
  // Small inputs fit the pipe; a failed write (program gone) is seen in its exit.
  if (!input.empty()) {
    // With SIGPIPE ignored, writing to a child that has already exited returns an error instead of
    // killing this process; it stays ignored for the whole process.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(s->in, input.data(), input.size());
  }
  close(s->in);
  std::string out;
  char buf[4096];
  // Reads until end of file; EINTR retries, and any other error ends the loop with what was read
  // so far.
  for (;;) {
    const ssize_t n = read(s->out, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(s->out);
  const int status = waitFor(s->pid);
  // Only exit 0 is success: exit 3 gives "exit status 3" and a kill by signal 9 gives "signal 9",
  // and the output is kept either way.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {out, Ok()};
  return {out, Fail(WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status)))};
}

Status startDetached(const std::vector<std::string>& argv, std::function<void(int status)> onExit) {
  if (argv.empty()) return Fail("no program");
  auto s = spawn(argv, false);
  if (!s) return Fail(s.error());
  Reap(s->pid, std::move(onExit));
  return Ok();
}

std::string lookPath(const std::string& name) {
  namespace fs = std::filesystem;
  // A name containing a slash is not searched for; it comes back as given only when it is
  // executable, otherwise empty.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  // Without PATH, /usr/bin:/bin is searched; empty entries are skipped rather than standing for
  // the current directory.
  for (const std::string& dir : text::Split(path ? path : "/usr/bin:/bin", ':')) {
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  // The /proc link is read and then canonicalized, so the result is absolute with every symbolic
  // link resolved.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::FromCode(ec));
  const auto resolved = std::filesystem::canonical(exe, ec);
  if (ec) return Fail(Error::FromCode(ec));
  return resolved.string();
}

}  // namespace caldrix::process
