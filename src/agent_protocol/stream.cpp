/*
 * Carries line-oriented traffic over a Unix stream socket: Dial connects a socket and hands the
 * descriptor to a Conn, which owns and closes it. Reads feed received bytes into a LineSplitter
 * and hand back whole lines, polling only when a timeout is given. Writes send one complete line
 * under a mutex, using non-blocking sends and a poll-based deadline. Shutdown sets an atomic flag
 * that writers check between sends and shuts the socket so a blocked read sees end of stream. Only
 * one thread reads, since eof_ and the splitter have no lock.
 */
#include "agent_protocol/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent_protocol/protocol.hpp"

namespace caldrix::agent_protocol {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamping an overdue deadline to 0 makes poll return at once instead of treating a negative
  // value as an infinite wait.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on fd until the deadline; false on timeout.
Result<bool> WaitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  // An interrupted poll is retried with the remaining time recomputed, so signals do not stretch
  // the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, deadline ? RemainingMs(*deadline) : -1);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return Fail(Error::FromErrno(errno));
  }
}

}  // namespace

const Error& LineTooLong() {
  static const Error e = Error::New("line longer than 65535 bytes");
  return e;
}

// The splitter gets the line limit, so an overlong line is reported as TooLong instead of being
// buffered without bound.
Conn::Conn(int fd) : fd_(fd), lines_(kMaxLineBytes) {}

Conn::~Conn() { ::close(fd_); }

Result<std::optional<std::string>> Conn::ReadLine(std::optional<std::chrono::milliseconds> timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  std::string line;
  for (;;) {
    // Lines already buffered are returned before any recv, so one receive that carried several
    // lines serves several calls.
    switch (lines_.Next(line)) {
      case LineSplitter::State::Line: return std::optional<std::string>(std::move(line));
      case LineSplitter::State::TooLong: return Fail(LineTooLong());
      case LineSplitter::State::NeedMore: break;
    }
    if (eof_) {
      // At end of stream, trailing text with no line feed is still returned once; after that every
      // call yields nullopt.
      if (lines_.Rest(line)) return std::optional<std::string>(std::move(line));
      return std::optional<std::string>();
    }
    // Without a timeout no poll is made and recv blocks, since Dial cleared O_NONBLOCK.
    if (deadline) {
      auto ready = WaitFor(fd_, POLLIN, deadline);
      if (!ready) return Fail(ready.error());
      if (!*ready) return Fail(Error::FromCode(std::make_error_code(std::errc::timed_out)));
    }
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    lines_.Append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

Status Conn::WriteLine(std::string_view line, std::chrono::milliseconds deadlineIn) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  // The deadline starts before the mutex is taken, so time spent waiting behind another writer
  // counts against it.
  const auto deadline = Clock::now() + deadlineIn;
  std::lock_guard lock(writeMu_);
  std::size_t sent = 0;
  while (sent < out.size()) {
    if (shutdown_.load()) return Fail(Error::FromCode(std::make_error_code(std::errc::broken_pipe)));
    // MSG_DONTWAIT keeps each send from blocking, so all waiting happens in poll, where the
    // deadline applies. MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
    const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno));
    auto ready = WaitFor(fd_, POLLOUT, deadline);
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail(Error::WithCause("write deadline exceeded",
                                              Error::FromCode(std::make_error_code(std::errc::timed_out))));
  }
  return Ok();
}

void Conn::Shutdown() {
  // The flag is set before the socket is shut, so a writer woken by the shutdown sees it and fails
  // with broken_pipe.
  shutdown_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

Result<PeerCred> Conn::Peer() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Fail(Error::FromErrno(errno));
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

Result<std::shared_ptr<Conn>> Dial(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(Error::FromCode(std::make_error_code(std::errc::filename_too_long)));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  // Wrapping the descriptor at once lets the Conn destructor close it on every failed return
  // below.
  auto conn = std::make_shared<Conn>(fd);
  const auto deadline = Clock::now() + timeout;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // EAGAIN: the server's backlog is full; it may accept soon.
    if (errno == EINTR) continue;
    // Only EAGAIN is retried, every 20 ms until the deadline; any other error is returned at once.
    if (errno != EAGAIN || Clock::now() >= deadline) {
      if (errno == EAGAIN) return Fail(Error::FromCode(std::make_error_code(std::errc::timed_out)));
      return Fail(Error::FromErrno(errno));
    }
    ::usleep(20000);
  }
  // Reads block; writes use their own deadline.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return conn;
}

}  // namespace caldrix::agent_protocol
