#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "dial/tls_conn.hpp"

namespace caldrix::trusted {

// Each frame on the stream: a 4-byte big-endian length, then the datagram.
inline constexpr std::size_t kFrameHeader = 4;

// Sends length-prefixed frames from one thread of its own. Senders only copy
// their frame into a queue; frames that pile up while a write is under way
// leave together, in one TLS write and one system call, so a busy tunnel
// costs a fraction of a system call per datagram instead of one each.
//
// Each stream it writes to has a number. By default the first write error
// is final. A writer that carries on across streams (CarryOn) instead drops
// frames from the error on (or from Detach) until Attach hands it the next
// stream, so a lost stream never holds the engine up or piles frames up.
class FrameWriter {
 public:
  // The write error and the number of the stream it happened on.
  using FailFunc = std::function<void(const Error&, std::uint64_t stream)>;
  // `onFail` runs on the writer's thread: once with the first write error,
  // or, once carrying on, once per stream that fails (and must then not
  // end the writer).
  FrameWriter(std::shared_ptr<dial::TlsConn> conn, FailFunc onFail);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues each datagram as one frame, in call order across threads, and
  // wakes the writer at most once; waits while too much is queued. Fails
  // once writing failed or Halt was called. `wantsAnswer` counts the call
  // in Wanting().
  Status Enqueue(std::span<const std::span<const std::uint8_t>> datagrams, bool wantsAnswer = false);
  // Refuses further frames and drops queued ones; a write failing from now
  // on is not reported. Returns at once.
  void Halt();
  // Carry on across streams from now on (see the class).
  void CarryOn();
  // Stops writing to stream `stream` (when it is still the current one)
  // and drops frames until Attach.
  void Detach(std::uint64_t stream);
  // Writes to `conn`, stream number `stream`, from now on.
  void Attach(std::shared_ptr<dial::TlsConn> conn, std::uint64_t stream);
  // Frames dropped while no stream took them.
  std::uint64_t Dropped() const;
  // Calls to Enqueue that wanted an answer.
  std::uint64_t Wanting() const;
  // Waits for the writer's thread to end (after Halt, and after the stream
  // was closed if a write may be waiting on it).
  void Join();

 private:
  void run();

  std::shared_ptr<dial::TlsConn> conn_;  // null while detached
  std::uint64_t stream_ = 1;
  FailFunc onFail_;
  mutable std::mutex mu_;
  std::condition_variable framesReady_;  // the writer waits for frames
  std::condition_variable roomFree_;     // senders wait for room
  std::vector<std::uint8_t> queue_;      // frames not yet handed to the writer
  bool halted_ = false;
  std::optional<Error> failed_;
  bool carryOn_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t wanting_ = 0;
  std::thread thread_;
};

}  // namespace caldrix::trusted
