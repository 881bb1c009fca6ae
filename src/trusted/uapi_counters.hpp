#pragma once

#include <cstdint>
#include <string_view>

namespace caldrix::trusted {

// The live counters of a tunnel, summed over its peers, from the engine's
// "get=1" text.
struct UapiCounters {
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  std::int64_t lastHandshakeSec = 0;  // 0: no handshake yet
};

UapiCounters ParseUapiCounters(std::string_view text);

}  // namespace caldrix::trusted
