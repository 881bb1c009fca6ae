/*
 * Scans /proc to find processes by a mark in their command line or environment and to kill them.
 * It also lists the sockets a process holds and checks whether this process's descriptors would
 * pass to children. Directory errors are returned through error codes, so an unreadable /proc
 * gives empty results instead of an exception.
 */
#include "support/proc_scan.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

namespace {

// Processes whose NUL-separated /proc/PID/`file` has an entry containing `needle`.
std::vector<pid_t> withEntry(const char* file, std::string_view needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    // This process is skipped, so a caller never finds or kills itself.
    if (pid == ::getpid()) continue;
    std::ifstream in(e.path() / file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Entries are NUL-separated arguments or VAR=value strings. A process that exits during the
    // scan reads as empty and is not found.
    std::string entry;
    bool found = false;
    while (!found && std::getline(ss, entry, '\0')) found = entry.find(needle) != std::string::npos;
    // ProcessRunning leaves out zombies.
    if (found && ProcessRunning(pid)) out.push_back(pid);
  }
  return out;
}

}  // namespace

std::vector<pid_t> ProcessesWithArgument(std::string_view needle) {
  return withEntry("cmdline", needle);
}

std::vector<pid_t> ProcessesWithEnvironment(std::string_view needle) {
  return withEntry("environ", needle);
}

void KillAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  // Gives the processes up to 10 s to disappear; a zombie counts as gone.
  WaitUntil(
      [&] {
        for (pid_t pid : pids)
          if (ProcessRunning(pid)) return false;
        return true;
      },
      10s);
}

std::vector<std::string> SocketsOf(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    const std::string target = fs::read_symlink(e.path(), linkEc).string();
    if (target.rfind("socket:", 0) == 0) out.push_back(target);
  }
  return out;
}

std::vector<int> OwnSocketsOnLocalPort(int port) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(e.path().filename().string());
    std::error_code linkEc;
    // Descriptors that are not sockets are skipped, including the one reading /proc/self/fd
    // itself.
    if (fs::read_symlink(e.path(), linkEc).string().rfind("socket:", 0) != 0) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    // Stays -1 for families other than IPv4 and IPv6, such as Unix sockets, so those never match.
    int bound = -1;
    if (addr.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
    if (bound == port) out.push_back(fd);
  }
  return out;
}

std::vector<int> InheritedByChildren(const std::vector<int>& fds) {
  std::vector<int> out;
  for (const int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    // A descriptor that F_GETFD rejects, such as a closed one, is not reported.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.push_back(fd);
  }
  return out;
}

}  // namespace caldrix::testing
