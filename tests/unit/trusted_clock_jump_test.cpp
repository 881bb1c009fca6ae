#include "trusted/clock_jump.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace caldrix::trusted {
namespace {

using namespace std::chrono_literals;

// Readings every 2 s of monotonic time; `slept` is how far the boot clock
// has run ahead by then.
TEST(ClockJumpDetectorTest, ReportsWhatTheBootClockGainedBeyondTheThreshold) {
  using Jumps = std::vector<std::optional<std::chrono::nanoseconds>>;
  const struct {
    const char* name;
    std::vector<std::chrono::nanoseconds> slept;
    Jumps want;
  } cases[] = {
      {"no jump", {0s, 0s, 0s}, {std::nullopt, std::nullopt, std::nullopt}},
      // Drift under the threshold at every step never adds up to a jump.
      {"small drift", {0s, 1500ms, 3s, 4500ms}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"a jump", {0s, 0s, 30s, 30s}, {std::nullopt, std::nullopt, 30s, std::nullopt}},
      {"two jumps", {0s, 5s, 5s, 3605s}, {std::nullopt, 5s, std::nullopt, 3600s}},
      {"just the threshold", {0s, 2s}, {std::nullopt, std::nullopt}},
      // The first reading has nothing to compare with.
      {"slept before the first reading", {60s, 60s}, {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockJumpDetector detector(2s);
    Jumps got;
    for (std::size_t i = 0; i < c.slept.size(); ++i) {
      const auto monotonic = std::chrono::nanoseconds(100s + 2s * static_cast<int>(i));
      got.push_back(detector.Feed({monotonic, monotonic + 7s + c.slept[i]}));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ClockJumpDetectorTest, TheMachinesClocksDoNotJumpWhileAwake) {
  ClockJumpDetector detector(2s);
  EXPECT_FALSE(detector.Feed(ReadMachineClocks()));
  const auto a = ReadMachineClocks();
  const auto b = ReadMachineClocks();
  EXPECT_LE(a.monotonic, b.monotonic);
  EXPECT_LE(a.monotonic, a.boot) << "the boot clock counts sleeps too";
  EXPECT_FALSE(detector.Feed(b));
}

}  // namespace
}  // namespace caldrix::trusted
