/*
 * Paces starts with a token bucket: each take first credits tokens for the time since the previous
 * take, up to kCapacity, then spends one or returns the wait until one accrues. fullAt projects
 * the same refill without changing any state.
 */
#include "agent/token_bucket.hpp"

#include <algorithm>

namespace caldrix::agent {

std::chrono::nanoseconds StartBucket::takeStartToken(Clock::time_point now) {
  if (!lastRefill_) {
    startTokens_ = kCapacity;
  } else {
    const std::chrono::duration<double> elapsed = now - *lastRefill_;
    startTokens_ = std::min(kCapacity, startTokens_ + elapsed.count() * kPerSecond);
  }
  // The stamp is set before the check, so a refused call still keeps its refill and the next call
  // credits only time after `now`.
  lastRefill_ = now;
  if (startTokens_ < 1) {
    // E.g. with 0.25 tokens left at 1 per second: (1 - 0.25) / 1 * 1e9 = 750000000 ns.
    return std::chrono::nanoseconds(static_cast<std::int64_t>((1 - startTokens_) / kPerSecond * 1e9));
  }
  startTokens_ -= 1;
  return std::chrono::nanoseconds{0};
}

bool StartBucket::fullAt(Clock::time_point now) const {
  if (!lastRefill_) return true;
  const std::chrono::duration<double> elapsed = now - *lastRefill_;
  return startTokens_ + elapsed.count() * kPerSecond >= kCapacity;
}

}  // namespace caldrix::agent
