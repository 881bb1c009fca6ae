#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"

struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace caldrix::dial {

// How long a blocked read may wait: until `deadline`, and only while
// `*gen` still equals `want` (when `gen` is set).
struct ReadGuard {
  const std::atomic<std::uint64_t>* gen = nullptr;
  std::uint64_t want = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  bool Expired() const {
    if (gen != nullptr && gen->load(std::memory_order_acquire) != want) return true;
    return deadline != std::chrono::steady_clock::time_point::max() &&
           std::chrono::steady_clock::now() >= deadline;
  }
};

// A connected TLS stream driven by blocking calls from plain threads: one
// reader and any number of writers at once. OpenSSL forbids using one SSL
// object from two threads at the same time, so every OpenSSL call runs under
// one short lock while the waits for the socket (poll) happen outside it; a
// writer never waits behind a reader that is waiting for data.
class TlsConn {
 public:
  // Takes ownership of a connected, handshaken socket and its TLS state.
  static Result<std::shared_ptr<TlsConn>> Adopt(int fd, ssl_st* ssl);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Reads at least one byte into `buf`, waiting while `guard` allows.
  // ErrTimeout once the guard expired, ErrEOF / ErrUnexpectedEOF at the
  // stream's end, ErrNetClosed after Close.
  Result<std::size_t> ReadSome(std::span<std::uint8_t> buf, const ReadGuard& guard);
  // Fills all of `buf` (same errors as ReadSome).
  Status ReadFull(std::span<std::uint8_t> buf, const ReadGuard& guard);
  // Encrypts `data` and sends it (one system call when the socket takes it).
  Status WriteAll(std::span<const std::uint8_t> data);
  // Makes blocked readers look at their guards again at once.
  void WakeReaders();
  // Ends the stream: blocked and later calls fail with ErrNetClosed.
  void Close();

 private:
  TlsConn(int fd, int wakeFd, ssl_st* ssl) : fd_(fd), wakeFd_(wakeFd), ssl_(ssl) {}
  enum class Want { Read, Write };
  // Waits for the socket (and, for readers, the wake-up descriptor).
  void WaitFor(Want want, const ReadGuard* guard);
  Status FlushLocked(bool wait);

  const int fd_;
  const int wakeFd_;
  ssl_st* const ssl_;
  std::mutex sslMu_;  // every OpenSSL call on ssl_
  std::optional<Error> readErr_;   // OpenSSL reports a read failure once
  std::optional<Error> fatalErr_;  // after it no OpenSSL call is allowed
  std::atomic<bool> closed_{false};
};

// DialDownstream for callers that drive the stream from plain threads:
// dials (session header included) on a context of its own in the calling
// thread, then hands the stream over. Blocking.
Result<std::shared_ptr<TlsConn>> DialDownstreamConn(boost::asio::ssl::context& ctx,
                                                    std::chrono::nanoseconds timeout,
                                                    const std::string& sessionKey,
                                                    const std::string& address);

}  // namespace caldrix::dial
