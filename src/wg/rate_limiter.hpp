#pragma once

// Handshakes per source address while under load: a token bucket per
// address, so one flooding source cannot starve the others.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "wg/timings.hpp"

namespace caldrix::wg {

class RateLimiter {
 public:
  static constexpr int kPerSecond = 20;
  static constexpr int kBurst = 5;
  static constexpr std::size_t kMaxSources = 1 << 16;

  // True when `source` may have one more handshake now.
  bool Allow(const std::string& source, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  void DropIdle(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point last_sweep_{};
};

}  // namespace caldrix::wg
