/*
 * Checks the two conversions between a VPNSession and the parameters sent to the agent.
 * sessionToParams copies the carried fields and writes the expiry as RFC 3339 text in the local
 * zone; paramsToSession reads the parameters back. A round trip must return every carried field
 * unchanged, leave the locally chosen InterfaceName and Routing empty, and fail when the expiry
 * text does not parse.
 */
#include <gtest/gtest.h>

#include "agent_protocol/rfc3339.hpp"
#include "support/sample_session.hpp"
#include "trusted/start_params.hpp"

namespace caldrix::trusted {
namespace {

using namespace std::chrono_literals;

VPNSession FixedSession() {
  // The expiry has whole seconds, so its RFC 3339 form loses nothing and round trips can compare
  // exactly.
  return testing::SampleSession(std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + 3h + 4min + 5s);
}

TEST(SessionParamsTest, CarriesEveryFieldButTheInterface) {
  VPNSession s = FixedSession();
  s.InterfaceName = "CaldrixTun3";
  // Adds a fraction: 03:04:05.600 must come back as 03:04:05, since only whole seconds are
  // written.
  s.ExpiresAt += 600ms;
  const auto p = sessionToParams("7.obj", s);
  EXPECT_EQ(p.tunnelId, "7.obj");
  EXPECT_EQ(p.serverAddr, s.ServerAddr);
  EXPECT_EQ(p.sessionKey, s.SessionKey);
  EXPECT_EQ(p.assignedIp, s.AssignedIP);
  EXPECT_EQ(p.allowedIps, s.AllowedIPs);
  EXPECT_EQ(p.clientPrivateKey, s.ClientPrivateKey);
  EXPECT_EQ(p.serverPublicKey, s.ServerPublicKey);
  // Whole seconds in the machine's own zone: the same moment, fraction dropped.
  auto back = agent_protocol::ParseRFC3339(p.expiresAt);
  ASSERT_TRUE(back) << p.expiresAt;
  EXPECT_EQ(back->at, std::chrono::floor<std::chrono::seconds>(s.ExpiresAt));
  // The written offset must be the local zone's offset at that very moment.
  EXPECT_EQ(back->offsetSeconds, agent_protocol::InLocalZone(s.ExpiresAt).offsetSeconds);
}

// What the client sends is what the agent starts: every carried field comes
// back unchanged, the ones the agent chooses come back empty.
TEST(SessionParamsTest, ASessionSurvivesTheTripToTheAgent) {
  struct Case {
    const char* name;
    void (*edit)(VPNSession&);
  };
  const Case cases[] = {
      {"typical", [](VPNSession&) {}},
      {"no session key", [](VPNSession& s) { s.SessionKey.clear(); }},
      {"one allowed range", [](VPNSession& s) { s.AllowedIPs = {"0.0.0.0/0"}; }},
      {"no allowed range", [](VPNSession& s) { s.AllowedIPs.clear(); }},
      {"v6 endpoint and ranges",
       [](VPNSession& s) {
         s.ServerAddr = "[2001:db8::1]:8443";
         s.AssignedIP = "fd00::2/64";
         s.AllowedIPs = {"fd00::/48", "10.0.0.0/8"};
       }},
      {"expiry at midnight",
       [](VPNSession& s) { s.ExpiresAt = std::chrono::sys_days{std::chrono::year{2037} / 12 / 31}; }},
      // Past what 32-bit seconds hold.
      {"expiry after 2038",
       [](VPNSession& s) { s.ExpiresAt = std::chrono::sys_days{std::chrono::year{2100} / 6 / 30} + 23h; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VPNSession sent = FixedSession();
    c.edit(sent);
    VPNSession withLocalChoices = sent;
    withLocalChoices.InterfaceName = "CaldrixTun9";
    // Both fields are chosen on this side; the copy that comes back must have neither.
    withLocalChoices.Routing = UserRouting{1000, 4242};

    auto got = paramsToSession(sessionToParams("1.obj", withLocalChoices));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->SessionKey, sent.SessionKey);
    EXPECT_EQ(got->ServerAddr, sent.ServerAddr);
    EXPECT_EQ(got->AssignedIP, sent.AssignedIP);
    EXPECT_EQ(got->AllowedIPs, sent.AllowedIPs);
    EXPECT_EQ(got->ClientPrivateKey, sent.ClientPrivateKey);
    EXPECT_EQ(got->ServerPublicKey, sent.ServerPublicKey);
    // Exact equality holds because every case keeps a whole-second expiry, including the one after
    // 2038.
    EXPECT_EQ(got->ExpiresAt, sent.ExpiresAt);
    EXPECT_EQ(got->InterfaceName, "");
    EXPECT_FALSE(got->Routing.has_value());
  }
}

TEST(SessionParamsTest, AnExpiryThatDoesNotParseIsRefused) {
  for (const char* bad : {"", "tomorrow", "2030-01-02 03:04:05", "2030-13-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    // A valid session each time, so the replaced expiry is the only thing that can make
    // paramsToSession fail.
    auto p = sessionToParams("1.obj", FixedSession());
    p.expiresAt = bad;
    EXPECT_FALSE(paramsToSession(p));
  }
}

}  // namespace
}  // namespace caldrix::trusted
