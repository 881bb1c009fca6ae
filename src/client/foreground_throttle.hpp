#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace caldrix::client {

// Limits how often the window may push itself to the foreground: at most
// once per minute; the first request is always allowed.
class ForegroundThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kMinInterval{60};

  bool Allow(Clock::time_point now) {
    std::lock_guard lock(foregroundMu_);
    if (lastForeground_ && now - *lastForeground_ < kMinInterval) return false;
    lastForeground_ = now;
    return true;
  }

 private:
  std::mutex foregroundMu_;
  std::optional<Clock::time_point> lastForeground_;
};

}  // namespace caldrix::client
