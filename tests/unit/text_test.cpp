#include "core/text.hpp"

#include <gtest/gtest.h>

namespace caldrix::text {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, MatchesGoDurationText) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},          {999ns, "999ns"},       {1500ns, "1.5µs"},
      {150ms, "150ms"},     {1500ms, "1.5s"},       {10s, "10s"},
      {90s, "1m30s"},       {2min, "2m0s"},         {72h, "72h0m0s"},
      {-1500ms, "-1.5s"},   {3661001ms, "1h1m1.001s"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(TextTest, TrimSplitFold) {
  EXPECT_EQ(TrimSpace("  smb \t\n"), "smb");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(EqualFold("X-Client-Version", "x-client-version"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

}  // namespace
}  // namespace caldrix::text
