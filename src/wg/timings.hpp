#pragma once

// The protocol's timers and limits. Tests shorten them; production uses the
// defaults, which are the protocol's own.

#include <chrono>
#include <cstdint>

namespace caldrix::wg {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

struct Timings {
  std::uint64_t rekey_after_messages = std::uint64_t{1} << 60;
  milliseconds rekey_after_time{120'000};
  milliseconds reject_after_time{180'000};
  milliseconds rekey_attempt_time{90'000};
  milliseconds rekey_timeout{5'000};
  milliseconds keepalive_timeout{10'000};
  milliseconds cookie_refresh_time{120'000};
  // The least time between two initiations accepted from one peer.
  milliseconds handshake_initiation_rate{50};
  // Upper bound of the random extra wait before a handshake is retried.
  milliseconds rekey_timeout_jitter{333};
  // How often the timer thread looks at every peer.
  milliseconds timer_tick{100};
};

}  // namespace caldrix::wg
