/*
 * Detects a sleep by comparing each reading's boot-minus-monotonic gap with the previous reading's
 * gap, reporting the growth.
 */
#include "trusted/clock_jump.hpp"

namespace caldrix::trusted {

std::optional<std::chrono::nanoseconds> ClockJumpDetector::Feed(const ClockPair& reading) {
  const auto gap = reading.boot - reading.monotonic;
  const auto last = lastGap_;
  lastGap_ = gap;
  if (!last || gap - *last <= threshold_) return std::nullopt;
  return gap - *last;
}

}  // namespace caldrix::trusted
