/*
 * Helpers for running programs in tests. Spawn merges the caller's variables into this process's
 * environment and starts the child through SpawnGuarded. WaitExit and ProcessRunning follow the
 * child, and WaitUntil polls any condition every 20 ms. The rest create temp folders, read files
 * and JSON-lines logs, and probe loopback ports.
 */
#include "support/process.hpp"

#include "support/guarded_spawn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace caldrix::testing {

ChildProcess Spawn(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::string& outputPath,
                   bool pipeStdin, bool ownGroup) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Caller values override inherited ones, and the map sorts the final environment by name.
  for (const auto& [k, v] : env) merged[k] = v;
  GuardedSpawn spec;
  spec.argv = argv;
  for (const auto& [k, v] : merged) spec.env.push_back(k + "=" + v);
  spec.outputPath = outputPath;
  spec.ownGroup = ownGroup;
  ChildProcess child;
  int pipeFds[2] = {-1, -1};
  if (pipeStdin) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
    spec.stdinFd = pipeFds[0];
  }
  child.pid = SpawnGuarded(spec);
  // The parent keeps only the write end. Being close-on-exec, it is not held by programs started
  // later, so closing it ends the child's input.
  if (pipeStdin) {
    ::close(pipeFds[0]);
    child.stdinFd = pipeFds[1];
  }
  return child;
}

std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ForgetGuardedGroup(pid);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A death by signal maps to 128 plus the signal number, so SIGKILL (9) gives 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ProcessRunning(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself contain ')', so the last one is searched. The state
  // letter follows one space later: "42 (sh) S ..." gives 'S'. A missing file reads empty and
  // yields false.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition met at the very end still counts.
  return pred();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // Falls back to /tmp when TMPDIR is unset or empty; mkdtemp replaces XXXXXX in place.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/caldrix-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::string OwnRuntimeDir(const std::string& parent) {
  // An existing folder is kept, and its path is still returned.
  const std::string dir = parent + "/run";
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel choose a port. It is read back, then the socket is closed so
  // the caller can bind it.
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool PortAnswers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::vector<nlohmann::json> ReadJsonLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions marks a bad or half-written line as discarded instead of
    // throwing.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace caldrix::testing
