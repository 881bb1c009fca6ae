/*
 * Reads the monotonic clock and the boot-time clock, which also counts time spent suspended, and
 * returns both as nanoseconds.
 */
#include <time.h>

#include "trusted/clock_jump.hpp"

namespace caldrix::trusted {

namespace {

std::chrono::nanoseconds Read(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

ClockPair ReadMachineClocks() { return {Read(CLOCK_MONOTONIC), Read(CLOCK_BOOTTIME)}; }

}  // namespace caldrix::trusted
