/*
 * Runs rclone as a child process whose stdout and stderr go to a log file, and learns its address
 * by polling that log. StartWebdavServer forks and execs, then rereads the log every 20 ms for up
 * to 30 s until ListeningUrl finds an address, the child exits, or time runs out. StopWebdavServer
 * signals and reaps the child.
 */
#include "webdav_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace caldrix::portalsim {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The "http://host:port" that rclone reports once it listens, else empty.
std::string ListeningUrl(const std::string& log) {
  const std::string marker = "Server started on ";
  const auto at = log.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  const auto end = log.find_first_of(" \n/", log.find("://", start) + 3);
  return log.substr(start, end - start);
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // True only when this call reaps the child.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

Result<WebdavServer> StartWebdavServer(const std::string& rclone, const ShareConfig& share,
                                       const std::string& logPath) {
  std::vector<std::string> args{rclone, "serve", "webdav", share.root, "--addr", "127.0.0.1:0",
                                "--baseurl", share.prefix, "--config", ""};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // O_CLOEXEC closes this descriptor at exec; the dup2 copies on stdout and stderr stay open.
  const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return FailWrap("open " + logPath, Error::FromErrno(errno));
  // Taken before fork so the child can tell whether the parent died before its death signal was
  // armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(out);
    return FailWrap("fork", Error::FromErrno(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    const std::string url = ListeningUrl(ReadAll(logPath));
    if (!url.empty()) return WebdavServer{pid, url};
    int status = 0;
    // A child that exits before listening is reaped here and its log returned.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return Fail("rclone serve webdav for " + share.prefix + " ended: " + ReadAll(logPath));
    }
    std::this_thread::sleep_for(20ms);
  }
  StopWebdavServer(pid);
  return Fail("rclone serve webdav for " + share.prefix + " did not start: " + ReadAll(logPath));
}

void StopWebdavServer(pid_t pid) {
  // Guards the default -1, since kill with 0 or -1 would signal a whole group of processes.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!WaitGone(pid, 5s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace caldrix::portalsim
