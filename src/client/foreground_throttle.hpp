#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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

// The same limit per kind of notice: any web page can trigger the version
// gate's dialogs at will, so each kind shows at most once per minute.
class NoticeThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kMinInterval{60};
  static constexpr std::size_t kMaxKinds = 16;

  bool Allow(const std::string& kind, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = last_.find(kind);
    if (it != last_.end() && now - it->second < kMinInterval) return false;
    if (it == last_.end() && last_.size() >= kMaxKinds) last_.clear();
    last_[kind] = now;
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> last_;
};

}  // namespace caldrix::client
