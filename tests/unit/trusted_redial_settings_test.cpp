/*
 * Checks the redial timing: the wait for attempt n is 250 ms doubled n times and capped at 8 s,
 * and the window comes from kRedialWindowEnv when it holds whole seconds from 0 to 3600, otherwise
 * two minutes.
 */
#include "trusted/redial_settings.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace caldrix::trusted {
namespace {

using namespace std::chrono_literals;

TEST(RedialWaitTest, StartsAtAQuarterSecondAndDoublesUpToEightSeconds) {
  const RedialSettings s;
  const std::vector<std::pair<int, std::chrono::milliseconds>> cases = {
      {0, 250ms}, {1, 500ms}, {2, 1s}, {3, 2s}, {4, 4s}, {5, 8s}, {6, 8s}, {1000000, 8s}};
  // Attempt 5 is the first to reach the cap (250 ms × 32 = 8 s); a million attempts must still
  // give the cap.
  for (const auto& [attempt, want] : cases) EXPECT_EQ(RedialWait(s, attempt), want) << "attempt " << attempt;
}

TEST(RedialSettingsFromEnvTest, TheWindowComesFromTheEnvironmentWhenItIsWholeSecondsUpToAnHour) {
  const std::vector<std::pair<std::string, std::chrono::seconds>> cases = {
      {"30", 30s}, {"0", 0s}, {"3600", 3600s},
      // Anything else keeps the two minutes.
      {"3601", 120s}, {"-5", 120s}, {"", 120s}, {"12s", 120s}, {" 30", 120s},
      {"99999999999999999999", 120s}};
  for (const auto& [value, want] : cases) {
    // ScopedEnv puts the environment back when it leaves scope, so each case starts clean.
    testing::ScopedEnv env;
    env.Set(kRedialWindowEnv, value);
    EXPECT_EQ(RedialSettingsFromEnv().window, want) << "\"" << value << "\"";
  }
  testing::ScopedEnv env;
  ::unsetenv(kRedialWindowEnv);
  EXPECT_EQ(RedialSettingsFromEnv().window, 120s);
}

}  // namespace
}  // namespace caldrix::trusted
