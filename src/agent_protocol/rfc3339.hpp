#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace caldrix::agent_protocol {

using TimePoint = std::chrono::system_clock::time_point;

// A moment with the zone offset it was written in.
struct ZonedTime {
  TimePoint at;
  int offsetSeconds = 0;
};

// Date "T" time, optional fractional seconds, "Z" or ±hh:mm.
Result<ZonedTime> ParseRFC3339(std::string_view text);
// Whole seconds with the offset, "Z" for UTC: 2025-03-01T18:30:00+01:00.
std::string FormatRFC3339(const ZonedTime& t);
// The moment in the machine's local zone.
ZonedTime InLocalZone(TimePoint at);

}  // namespace caldrix::agent_protocol
