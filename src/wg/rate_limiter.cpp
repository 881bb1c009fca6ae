#include "wg/rate_limiter.hpp"

#include <algorithm>
#include <chrono>

namespace caldrix::wg {

void RateLimiter::DropIdle(Clock::time_point now) {
  // A bucket idle for a second is full again: forgetting it changes nothing.
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last >= std::chrono::seconds(1); });
  last_sweep_ = now;
}

bool RateLimiter::Allow(const std::string& source, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now - last_sweep_ >= std::chrono::seconds(1)) DropIdle(now);
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxSources) return false;  // flooded by many sources: refuse new ones
    buckets_.emplace(source, Bucket{kBurst - 1.0, now});
    return true;
  }
  Bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  b.tokens = std::min<double>(kBurst, b.tokens + elapsed * kPerSecond);
  b.last = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

}  // namespace caldrix::wg
