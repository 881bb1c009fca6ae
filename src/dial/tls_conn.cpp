#include "dial/tls_conn.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dial/net_errors.hpp"

namespace caldrix::dial {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A reader released by a guard it could not be woken for (a wake-up that
// another reader consumed) still notices within this time.
constexpr auto kGuardRecheck = 500ms;

Error SslFailure(unsigned long code) {
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error::New(text);
}

// SSL_get_error reads the thread's error queue, so it must start empty;
// looking first is far cheaper than clearing it on every frame.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The peer closed TCP without TLS's close message.
bool IsTruncation(unsigned long e) {
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// What a failed OpenSSL I/O call asks for.
struct Outcome {
  enum Kind { WantRead, WantWrite, Eof, Fatal } kind;
  std::optional<Error> err;
};

Outcome Inspect(SSL* ssl, int ret) {
  const int sysErrno = errno;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return {Outcome::WantRead, std::nullopt};
    case SSL_ERROR_WANT_WRITE:
      return {Outcome::WantWrite, std::nullopt};
    case SSL_ERROR_ZERO_RETURN:
      return {Outcome::Eof, ErrEOF()};
    case SSL_ERROR_SYSCALL: {
      const unsigned long e = ERR_get_error();
      if (IsTruncation(e)) return {Outcome::Fatal, ErrUnexpectedEOF()};
      if (e != 0) return {Outcome::Fatal, SslFailure(e)};
      if (sysErrno != 0) return {Outcome::Fatal, Error::FromErrno(sysErrno)};
      return {Outcome::Fatal, ErrUnexpectedEOF()};
    }
    default: {
      const unsigned long e = ERR_get_error();
      if (IsTruncation(e)) return {Outcome::Fatal, ErrUnexpectedEOF()};
      return {Outcome::Fatal, e != 0 ? SslFailure(e) : Error::New("tls: protocol failure")};
    }
  }
}

}  // namespace

Result<std::shared_ptr<TlsConn>> TlsConn::Adopt(int fd, SSL* ssl) {
  if (fd < 0 || ssl == nullptr) return Fail(ErrNetClosed());
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    SSL_free(ssl);
    ::close(fd);
    return FailWrap("eventfd", Error::FromErrno(err));
  }
  return std::shared_ptr<TlsConn>(new TlsConn(fd, wake, ssl));
}

TlsConn::~TlsConn() {
  SSL_free(ssl_);
  ::close(fd_);
  ::close(wakeFd_);
}

void TlsConn::WaitFor(Want want, const ReadGuard* guard) {
  pollfd fds[2] = {{fd_, static_cast<short>(want == Want::Read ? POLLIN : POLLOUT), 0},
                   {wakeFd_, POLLIN, 0}};
  const nfds_t n = guard != nullptr ? 2 : 1;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kGuardRecheck);
  if (guard != nullptr && guard->deadline != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(guard->deadline - Clock::now());
    wait = std::clamp(left, 0ms, wait);
  }
  const int r = ::poll(fds, n, static_cast<int>(wait.count()));
  if (r > 0 && n == 2 && (fds[1].revents & POLLIN) != 0 && !guard->Expired()) {
    // The wake-up was meant for a reader of an older guard; take it away so
    // this one does not spin on it.
    std::uint64_t ignored = 0;
    (void)!::read(wakeFd_, &ignored, sizeof ignored);
  }
}

Result<std::size_t> TlsConn::ReadSome(std::span<std::uint8_t> buf, const ReadGuard& guard) {
  if (buf.empty()) return 0;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrNetClosed());
    if (guard.Expired()) return Fail(ErrTimeout());
    Want want = Want::Read;
    {
      std::lock_guard lock(sslMu_);
      if (readErr_) return Fail(*readErr_);
      if (fatalErr_) return Fail(*fatalErr_);
      ClearErrors();
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (r == 1) {
        // A reply the read produced (a key update) must not wait for the
        // next frame we send.
        if (BIO_wpending(SSL_get_wbio(ssl_)) > 0) (void)FlushLocked(false);
        return n;
      }
      Outcome o = Inspect(ssl_, r);
      if (o.kind == Outcome::Fatal || o.kind == Outcome::Eof) {
        if (closed_.load(std::memory_order_acquire)) return Fail(ErrNetClosed());
        readErr_ = *o.err;
        if (o.kind == Outcome::Fatal) fatalErr_ = *o.err;
        return Fail(*o.err);
      }
      want = o.kind == Outcome::WantRead ? Want::Read : Want::Write;
    }
    WaitFor(want, &guard);
  }
}

Status TlsConn::ReadFull(std::span<std::uint8_t> buf, const ReadGuard& guard) {
  while (!buf.empty()) {
    auto n = ReadSome(buf, guard);
    if (!n) return Fail(n.error());
    buf = buf.subspan(*n);
  }
  return Ok();
}

// Sends the records the write buffer holds; with `wait` false it gives up
// when the socket is full instead of waiting.
Status TlsConn::FlushLocked(bool wait) {
  BIO* out = SSL_get_wbio(ssl_);
  for (;;) {
    errno = 0;
    if (BIO_flush(out) > 0) return Ok();
    if (!BIO_should_retry(out)) {
      Error err = errno != 0 ? Error::FromErrno(errno) : Error::FromErrno(EPIPE);
      fatalErr_ = err;
      return Fail(err);
    }
    if (!wait) return Ok();
    sslMu_.unlock();
    WaitFor(Want::Write, nullptr);
    sslMu_.lock();
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrNetClosed());
    if (fatalErr_) return Fail(*fatalErr_);
  }
}

Status TlsConn::WriteAll(std::span<const std::uint8_t> data) {
  std::unique_lock lock(sslMu_);
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(ErrNetClosed());
    if (fatalErr_) return Fail(*fatalErr_);
    ClearErrors();
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (r == 1) {
      data = data.subspan(n);
      if (!data.empty()) continue;
      return FlushLocked(true);
    }
    Outcome o = Inspect(ssl_, r);
    if (o.kind == Outcome::Fatal || o.kind == Outcome::Eof) {
      if (closed_.load(std::memory_order_acquire)) return Fail(ErrNetClosed());
      fatalErr_ = *o.err;
      return Fail(*o.err);
    }
    lock.unlock();
    WaitFor(o.kind == Outcome::WantRead ? Want::Read : Want::Write, nullptr);
    lock.lock();
  }
}

void TlsConn::WakeReaders() {
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void TlsConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(sslMu_);
    // A polite end when the stream is still sound; never waits.
    if (!fatalErr_) {
      ClearErrors();
      (void)SSL_shutdown(ssl_);
      (void)FlushLocked(false);
    }
  }
  // Wakes every thread waiting on the socket; the descriptor itself stays
  // open until the last user lets go, so its number cannot be reused under
  // a waiting poll.
  ::shutdown(fd_, SHUT_RDWR);
  WakeReaders();
}

}  // namespace caldrix::dial
