/*
 * Tracks received counters in 32 64-bit words used as a ring indexed by counter/64; greatest_ sits
 * one past the largest counter, so 0 means nothing seen. Counters at or past kRejectAfterMessages
 * are always refused.
 */
#include "wg/replay.hpp"

#include <algorithm>

#include "wg/timings.hpp"

namespace caldrix::wg {

void ReplayWindow::Reset() {
  greatest_ = 0;
  bits_.fill(0);
}

bool ReplayWindow::Validate(std::uint64_t counter) {
  constexpr std::uint64_t kWords = kBitsTotal / 64;
  if (greatest_ >= kRejectAfterMessages + 1 || counter >= kRejectAfterMessages) return false;
  ++counter;
  // Example: with greatest_ at 3000, counter 999 becomes 1000, and 1000+1984 < 3000, so it is too
  // old.
  if (kWindowSize + counter < greatest_) return false;
  std::uint64_t index = counter >> 6;
  if (counter > greatest_) {
    // Words that slid out of the window are reused for the new top.
    const std::uint64_t current = greatest_ >> 6;
    const std::uint64_t top = std::min(index - current, kWords);
    for (std::uint64_t i = 1; i <= top; ++i) bits_[(current + i) & (kWords - 1)] = 0;
    greatest_ = counter;
  }
  index &= kWords - 1;
  const std::uint64_t bit = std::uint64_t{1} << (counter & 63);
  const bool seen = bits_[index] & bit;
  bits_[index] |= bit;
  return !seen;
}

}  // namespace caldrix::wg
