/*
 * Builds the redial settings from their defaults plus an optional environment override of the
 * window, and computes the capped, doubling wait before each redial.
 */
#include "trusted/redial_settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace caldrix::trusted {

namespace {

constexpr long kMaxWindowSeconds = 3600;

}  // namespace

RedialSettings RedialSettingsFromEnv() {
  RedialSettings s;
  const char* v = std::getenv(kRedialWindowEnv);
  if (v == nullptr) return s;
  const std::string_view text(v);
  long secs = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // Text with trailing characters, a negative number or more than an hour leaves the window at its
  // default.
  if (ec == std::errc() && end == text.data() + text.size() && secs >= 0 && secs <= kMaxWindowSeconds) {
    s.window = std::chrono::seconds(secs);
  }
  return s;
}

std::chrono::milliseconds RedialWait(const RedialSettings& settings, int attempt) {
  std::chrono::milliseconds wait = settings.firstWait;
  // With the defaults, attempt 0 waits 250 ms, attempt 3 waits 2000 ms, and attempt 5 or later
  // waits 8000 ms, because doubling stops at the cap.
  for (int i = 0; i < attempt && wait < settings.maxWait; ++i) wait *= 2;
  return std::min(wait, settings.maxWait);
}

}  // namespace caldrix::trusted
