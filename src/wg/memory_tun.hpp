#pragma once

// A TunDevice whose packets live in memory queues: what the engine writes
// "to the system" is taken by the caller, what the caller injects the
// engine reads. For tests and benchmarks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "wg/tun.hpp"

namespace caldrix::wg {

class MemoryTun final : public TunDevice {
 public:
  explicit MemoryTun(int mtu = 1420, std::size_t max_queued = 4096) : mtu_(mtu), max_queued_(max_queued) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Status Write(std::span<const std::uint8_t> packet) override;
  int Mtu() const override { return mtu_; }
  Result<std::string> Name() const override { return std::string("memtun"); }
  void Close() override;

  // A packet as if the system had routed it into the interface. False when
  // closed or the queue is full.
  bool Inject(std::vector<std::uint8_t> packet);
  // The next packet the engine delivered, waiting at most `timeout`.
  std::optional<std::vector<std::uint8_t>> Take(std::chrono::milliseconds timeout);

 private:
  const int mtu_;
  const std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> to_engine_;
  std::deque<std::vector<std::uint8_t>> from_engine_;
  bool closed_ = false;
};

}  // namespace caldrix::wg
