#pragma once

// Recovery after a crash: restart after 5 s, then 15 s, then 60 s for every
// later crash; a day without a crash starts the count again. systemd 252
// restarts only after one fixed RestartSec (5 s), so the unit's ExecStopPost
// runs `caldrix-agent recovery-pause`, which counts the crash in a state file
// and waits for the rest of the delay before systemd's own 5 s begin.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace caldrix::agent {

inline constexpr std::array<std::chrono::seconds, 3> kRecoveryDelays{
    std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(60)};
inline constexpr std::chrono::seconds kRestartSec{5};  // the unit's RestartSec
inline constexpr std::chrono::seconds kFailureCountReset{86400};

struct FailureCount {
  int count = 0;
  std::int64_t lastFailure = 0;  // seconds since the epoch
};

// The count after one more crash at `now`.
FailureCount CountFailure(FailureCount previous, std::chrono::system_clock::time_point now);
// What the pause adds to RestartSec for the `count`th crash (1 is the first).
std::chrono::seconds PauseFor(int count);

// The state file: "count lastFailure\n"; a missing or unreadable file is no crash yet.
FailureCount ReadFailureCount(const std::string& path);
Status WriteFailureCount(const std::string& path, FailureCount count);

// The folder of the state file: $STATE_DIRECTORY (set by systemd), else /var/lib/caldrix.
std::string RecoveryStateFile();

// For `serviceResult` ($SERVICE_RESULT) other than "success": counts the
// crash and returns how long to wait; nothing for a clean stop.
Result<std::optional<std::chrono::seconds>> RecordServiceEnd(const std::string& stateFile,
                                                              const std::string& serviceResult,
                                                              std::chrono::system_clock::time_point now);

}  // namespace caldrix::agent
