#pragma once

#include <chrono>
#include <optional>

namespace caldrix::agent {

// The start bucket of one user: 4 tokens, refilled at 1 per second, filled
// at the first request.
class StartBucket {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kCapacity = 4;
  static constexpr double kPerSecond = 1;

  // Zero when a token was taken; otherwise the wait until one is available
  // (more than zero, at most one second) and nothing is taken.
  std::chrono::nanoseconds takeStartToken(Clock::time_point now);
  // True when the bucket would hold every token at `now` (as a new one does).
  bool fullAt(Clock::time_point now) const;

 private:
  double startTokens_ = 0;
  std::optional<Clock::time_point> lastRefill_;
};

}  // namespace caldrix::agent
