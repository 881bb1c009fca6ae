/*
 * Checks makeTunnelID, which puts a counter and a dot before a filtered copy of its input, and the
 * manager from NewUnavailableManager, which reports why it is unavailable and refuses to start
 * tunnels.
 */
#include "trusted/manager.hpp"

#include <gtest/gtest.h>

namespace caldrix::trusted {
namespace {

// Drops the "<counter>." prefix.
std::string Filtered(const std::string& tunnelId) { return tunnelId.substr(tunnelId.find('.') + 1); }

TEST(TunnelIdTest, KeepsOnlyAllowedCharactersUpTo100) {
  const std::pair<std::string, std::string> cases[] = {
      {"obj/42 \xC3\xA9", "obj42"},
      {"a.b_c-D9", "a.b_c-D9"},
      {std::string(150, 'x'), std::string(100, 'x')},
      {"///", ""},
  };
  // Filtered cuts at the first dot, which is the counter's, so a dot kept from the input, as in
  // "a.b_c-D9", stays in the compared part.
  for (const auto& [in, want] : cases) EXPECT_EQ(Filtered(makeTunnelID(in)), want) << in;
}

// The counter is shared by all calls, so two calls in a row must differ by exactly one.
TEST(TunnelIdTest, CounterGrowsByOne) {
  const std::string a = makeTunnelID("x");
  const std::string b = makeTunnelID("x");
  EXPECT_EQ(std::stoull(b.substr(0, b.find('.'))), std::stoull(a.substr(0, a.find('.'))) + 1);
}

TEST(UnavailableManagerTest, ReportsReasonAndRefusesStarts) {
  auto m = NewUnavailableManager(log::Logger(), "no engine");
  EXPECT_EQ(m->Available(), std::make_pair(false, std::string("no engine")));
  auto t = m->StartVPNTunnel("obj", VPNSession{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "trusted connection unavailable: no engine");
}

}  // namespace
}  // namespace caldrix::trusted
