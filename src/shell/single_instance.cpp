/*
 * Keeps one running instance per user and id and lets later launches hand their arguments to it.
 * Hold takes a non-blocking exclusive flock on a lock file. When it wins, it replaces any old
 * socket and listens on a Unix stream socket beside the lock file. Acquire adds the losing path,
 * where HandOver connects to that socket and sends the one line Encode writes. The holder's event
 * loop watches ListenFd and calls AcceptOne, which reads for at most about a second or a megabyte
 * and turns the text back through Decode. Both paths come from the folder ChooseRuntimeDir picks,
 * so every launch of the user meets in the same files.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base64.hpp"
#include "core/json_limits.hpp"
#include "core/private_files.hpp"
#include "core/xdg_dirs.hpp"

namespace caldrix::shell {
namespace {

// An unknown cache home becomes an empty string, which ChooseRuntimeDir treats as having no third
// choice.
std::string RuntimeDir() {
  return ChooseRuntimeDir(UserRuntimeDir(), "/tmp", UserCacheHome().value_or(""));
}

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly as long as the field is
  // refused; with Linux's 108-byte field, paths of up to 107 characters pass.
  if (path.size() >= sizeof addr.sun_path) return Fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

std::string ChooseRuntimeDir(const std::string& xdgRuntimeDir, const std::string& tmpBase,
                             const std::string& cacheHome) {
  struct stat st {};
  // The runtime folder is used only when it is absolute, exists, is a directory and belongs to the
  // effective user; an empty or relative value, or one owned by someone else, falls through.
  if (xdgRuntimeDir.starts_with('/') && ::stat(xdgRuntimeDir.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    return xdgRuntimeDir;
  }
  const std::string dir = tmpBase + "/caldrix-" + std::to_string(::geteuid());
  // When the per-uid folder cannot be made private and no cache home is known, that path is still
  // returned, and the later open of the lock file fails there.
  if (EnsurePrivateDir(dir) || cacheHome.empty()) return dir;
  ::mkdir(cacheHome.c_str(), 0700);
  const std::string own = cacheHome + "/CaldrixClient";
  ::mkdir(own.c_str(), 0700);
  const std::string run = own + "/run";
  (void)EnsurePrivateDir(run);
  return run;
}

SingleInstanceLock::SingleInstanceLock(std::string id) {
  // Both files share one stem, e.g. id "main" gives <dir>/caldrix-main.lock and
  // <dir>/caldrix-main.sock.
  const std::string base = RuntimeDir() + "/caldrix-" + id;
  lockPath_ = base + ".lock";
  socketPath_ = base + ".sock";
}

SingleInstanceLock::~SingleInstanceLock() {
  // Only the holder has a listener, so only the holder removes the socket file; a launch that
  // handed over leaves it in place. Closing lockFd_ releases the flock.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

// Arguments and folders are the system's bytes, not necessarily UTF-8, and
// JSON carries only UTF-8: every value travels as Base64 of its bytes.
std::string SingleInstanceLock::Encode(const Launch& launch) {
  nlohmann::json args = nlohmann::json::array();
  for (const auto& a : launch.args) args.push_back(base64::Encode(a));
  return nlohmann::json{{"args", std::move(args)}, {"workingDir", base64::Encode(launch.workingDir)}}
             .dump() +
         "\n";
}

std::optional<Launch> SingleInstanceLock::Decode(const std::string& text) {
  // Anything that is not an object with an args array yields nullopt, and so does any element that
  // is not valid Base64; workingDir may be absent, and then it stays empty.
  const auto j = ParseOrDiscarded(text);
  if (!j.is_object() || !j.contains("args") || !j["args"].is_array()) return std::nullopt;
  const auto bytes = [](const nlohmann::json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    auto raw = base64::Decode(v.get_ref<const std::string&>());
    if (!raw) return std::nullopt;
    return std::move(*raw);
  };
  Launch launch;
  for (const auto& a : j["args"]) {
    auto arg = bytes(a);
    if (!arg) return std::nullopt;
    launch.args.push_back(std::move(*arg));
  }
  if (auto wd = j.find("workingDir"); wd != j.end()) {
    auto dir = bytes(*wd);
    if (!dir) return std::nullopt;
    launch.workingDir = std::move(*dir);
  }
  return launch;
}

Result<bool> SingleInstanceLock::Acquire(const Launch& launch) {
  auto held = Hold();
  // An error or a won lock returns at once; only a lost lock goes on to hand over, and then false
  // tells the caller to end.
  if (!held || *held) return held;
  if (auto st = HandOver(launch); !st) return std::unexpected(st.error());
  return false;
}

Result<bool> SingleInstanceLock::Hold() {
  lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return FailWrap("open " + lockPath_, Error::FromErrno(errno));
  // LOCK_NB makes a lock that is already held fail at once with EWOULDBLOCK, which means another
  // instance runs; any other errno is reported as an error.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return FailWrap("lock " + lockPath_, Error::FromErrno(errno));
    return false;
  }
  auto addr = Address(socketPath_);
  if (!addr) return std::unexpected(addr.error());
  // A socket left by an instance that died is ours to replace: we hold the lock.
  ::unlink(socketPath_.c_str());
  // Non-blocking, so AcceptOne's accept4 returns -1 instead of waiting when no connection is
  // queued.
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return FailWrap("socket", Error::FromErrno(errno));
  // Up to 8 connecting launches can wait in the backlog while the holder is busy.
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listenFd_, 8) != 0) {
    return FailWrap("listen " + socketPath_, Error::FromErrno(errno));
  }
  return true;
}

Status SingleInstanceLock::HandOver(const Launch& launch) {
  auto addr = Address(socketPath_);
  if (!addr) return std::unexpected(addr.error());
  // The running instance may still be starting and not listen yet.
  Error last = Error::New("no running instance answered");
  // 50 tries 100 ms apart give a holder that is still starting about five seconds to listen; the
  // last connect errno is the one the final error carries.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return FailWrap("socket", Error::FromErrno(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      const std::string msg = Encode(launch);
      // A short send counts as a failure; errno is saved before close can overwrite it.
      const bool sent = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(msg.size());
      const int err = errno;
      ::close(fd);
      if (sent) return Ok();
      return FailWrap("hand over to the running instance", Error::FromErrno(err));
    }
    last = Error::FromErrno(errno);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return FailWrap("connect " + socketPath_, last);
}

std::optional<Launch> SingleInstanceLock::AcceptOne() {
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The sender writes one short line and closes; never wait long for it.
  std::string text;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Reading stops at 1 MiB, at the one-second deadline, at end of stream or on a read error; a
  // poll timeout or an interrupted poll only loops back to check the deadline again.
  while (text.size() < (1u << 20) && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Decode(text);
}

}  // namespace caldrix::shell
