#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace caldrix::trusted {

// One reading of the two clocks a sleep tells apart: the monotonic clock
// stops while the machine sleeps, the boot clock runs on.
struct ClockPair {
  std::chrono::nanoseconds monotonic{0};
  std::chrono::nanoseconds boot{0};
};

// Reads both clocks; tests pass one that can be made to jump.
using ClockPairSource = std::function<ClockPair()>;

// The machine's own clocks.
ClockPair ReadMachineClocks();

// Tells a sleep from successive readings: between two of them the boot
// clock ran ahead of the monotonic one by more than the threshold. Slow
// drift between the clocks never adds up to a jump.
class ClockJumpDetector {
 public:
  explicit ClockJumpDetector(std::chrono::nanoseconds threshold) : threshold_(threshold) {}
  // How much longer the boot clock ran since the previous reading, when that
  // is more than the threshold; the first reading only sets the start.
  std::optional<std::chrono::nanoseconds> Feed(const ClockPair& reading);

 private:
  std::chrono::nanoseconds threshold_;
  std::optional<std::chrono::nanoseconds> lastGap_;
};

}  // namespace caldrix::trusted
