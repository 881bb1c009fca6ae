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
class FrameWriter {
 public:
  using FailFunc = std::function<void(const Error&)>;
  // `onFail` runs once, on the writer's thread, with the first write error.
  FrameWriter(std::shared_ptr<dial::TlsConn> conn, FailFunc onFail);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues each datagram as one frame, in call order across threads, and
  // wakes the writer at most once; waits while too much is queued. Fails
  // once writing failed or Halt was called.
  Status Enqueue(std::span<const std::span<const std::uint8_t>> datagrams);
  // Refuses further frames and drops queued ones; a write failing from now
  // on is not reported. Returns at once.
  void Halt();
  // Waits for the writer's thread to end (after Halt, and after the stream
  // was closed if a write may be waiting on it).
  void Join();

 private:
  void run();

  std::shared_ptr<dial::TlsConn> conn_;
  FailFunc onFail_;
  std::mutex mu_;
  std::condition_variable framesReady_;  // the writer waits for frames
  std::condition_variable roomFree_;     // senders wait for room
  std::vector<std::uint8_t> queue_;      // frames not yet handed to the writer
  bool halted_ = false;
  std::optional<Error> failed_;
  std::thread thread_;
};

}  // namespace caldrix::trusted
