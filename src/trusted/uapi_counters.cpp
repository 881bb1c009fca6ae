/*
 * Sums the per-peer rx and tx byte counts of the engine's get=1 text and keeps the latest
 * handshake second.
 */
#include "trusted/uapi_counters.hpp"

#include <charconv>

namespace caldrix::trusted {
namespace {

std::int64_t Number(std::string_view v) {
  std::int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Anything but a whole non-negative decimal, such as "12x" or "-3", counts as 0.
  return ec == std::errc() && ptr == v.data() + v.size() && n >= 0 ? n : 0;
}

}  // namespace

UapiCounters ParseUapiCounters(std::string_view text) {
  UapiCounters c;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A last line without a newline takes the rest and ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto eq = line.find('=');
    // Lines without '=' are skipped.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "rx_bytes") c.rxBytes += Number(value);
    else if (key == "tx_bytes") c.txBytes += Number(value);
    else if (key == "last_handshake_time_sec" && Number(value) > c.lastHandshakeSec)
      c.lastHandshakeSec = Number(value);
  }
  return c;
}

}  // namespace caldrix::trusted
