/*
 * Turns a service end into a restart pause. RecordServiceEnd reads the saved count, CountFailure
 * adds the new crash, WriteFailureCount stores the result atomically and PauseFor maps the count
 * to the extra wait. Only the count and the time of the last crash are carried between runs.
 */
#include "agent/recovery_pause.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/atomic_file.hpp"

namespace caldrix::agent {

FailureCount CountFailure(FailureCount previous, std::chrono::system_clock::time_point now) {
  const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock that went back counts as "recent": never a reason to forget crashes.
  if (previous.count <= 0 || t - previous.lastFailure > kFailureCountReset.count()) previous.count = 0;
  return FailureCount{previous.count + 1, t};
}

std::chrono::seconds PauseFor(int count) {
  // A count of 1 gives 5-5=0 s, 2 gives 15-5=10 s, and 3 or more give 60-5=55 s. A count of zero
  // or less is treated like the first crash.
  const std::size_t i = count <= 1 ? 0 : std::min<std::size_t>(count - 1, kRecoveryDelays.size() - 1);
  return kRecoveryDelays[i] - kRestartSec;
}

FailureCount ReadFailureCount(const std::string& path) {
  std::ifstream in(path);
  FailureCount c;
  // A parse failure or a negative count reads as no crash at all.
  if (!(in >> c.count >> c.lastFailure) || c.count < 0) return FailureCount{};
  return c;
}

Status WriteFailureCount(const std::string& path, FailureCount count) {
  std::ostringstream text;
  text << count.count << ' ' << count.lastFailure << '\n';
  return WriteFileAtomic(path, text.str(), 0600);
}

std::string RecoveryStateFile() {
  const char* dir = std::getenv("STATE_DIRECTORY");
  // A relative STATE_DIRECTORY is ignored, and so is an empty one.
  const std::string base = dir != nullptr && *dir == '/' ? std::string(dir) : "/var/lib/caldrix";
  // systemd lists several folders separated by ':' when a unit has several.
  return base.substr(0, base.find(':')) + "/recovery";
}

Result<std::optional<std::chrono::seconds>> RecordServiceEnd(const std::string& stateFile,
                                                              const std::string& serviceResult,
                                                              std::chrono::system_clock::time_point now) {
  // A clean stop leaves the state file untouched and asks for no pause.
  if (serviceResult.empty() || serviceResult == "success") return std::optional<std::chrono::seconds>{};
  const FailureCount next = CountFailure(ReadFailureCount(stateFile), now);
  if (auto st = WriteFailureCount(stateFile, next); !st) return FailWrap("write " + stateFile, st.error());
  return std::optional<std::chrono::seconds>{PauseFor(next.count)};
}

}  // namespace caldrix::agent
