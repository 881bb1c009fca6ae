#pragma once

#include <chrono>

#include "trusted/clock_jump.hpp"

namespace caldrix::trusted {

// How a trusted connection brings back a lost stream to its tunnel endpoint.
struct RedialSettings {
  // The first wait before a redial; each further one doubles, up to maxWait.
  std::chrono::milliseconds firstWait{250};
  std::chrono::milliseconds maxWait{8000};
  // How long redials go on after the loss before the connection ends;
  // zero: a lost stream ends the connection at once.
  std::chrono::seconds window{120};
  // A stream that brought no frame for this long after the engine sent one
  // that wants an answer counts as lost. The engine answers data within its
  // keepalive time (10 s) and retries a handshake after 5 s: 15 s of silence
  // means the stream is dead, not the peer idle.
  std::chrono::milliseconds stallAfter{15000};
  // The clocks are compared this often; when the boot clock ran ahead of
  // the monotonic one by more than jumpThreshold the machine slept, and the
  // stream, silent or not, must bring a frame within livenessWait of the
  // engine's handshake or counts as lost.
  std::chrono::milliseconds jumpCheckEvery{2000};
  std::chrono::milliseconds jumpThreshold{2000};
  std::chrono::milliseconds livenessWait{3000};
  // Empty: the machine's clocks.
  ClockPairSource clocks;
};

inline constexpr const char* kRedialWindowEnv = "CALDRIX_TRUSTED_REDIAL_WINDOW";

// The defaults, with the window in whole seconds from
// CALDRIX_TRUSTED_REDIAL_WINDOW (0 to 3600; anything else keeps 120).
RedialSettings RedialSettingsFromEnv();

// The wait before redial number `attempt` (from 0).
std::chrono::milliseconds RedialWait(const RedialSettings& settings, int attempt);

}  // namespace caldrix::trusted
