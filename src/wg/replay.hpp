#pragma once

// The sliding window of received counters: 2048 bits, so reordering by up
// to 1984 packets is tolerated and every counter is accepted at most once.

#include <array>
#include <cstdint>

namespace caldrix::wg {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kBitsTotal = 2048;
  static constexpr std::uint64_t kWindowSize = kBitsTotal - 64;

  // True when `counter` is new and inside the window; records it.
  bool Validate(std::uint64_t counter);
  void Reset();

 private:
  std::uint64_t greatest_ = 0;  // one past the greatest counter seen
  std::array<std::uint64_t, kBitsTotal / 64> bits_{};
};

}  // namespace caldrix::wg
