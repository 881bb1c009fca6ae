#include <gtest/gtest.h>

#include <atomic>

#include "support/fake_trusted_tunnel.hpp"
#include "support/capture_sink.hpp"
#include "support/sample_session.hpp"
#include "trusted/agent_manager.hpp"
#include "trusted/manager.hpp"
#include "agent_protocol/rfc3339.hpp"

namespace caldrix::trusted {
namespace {

using namespace std::chrono_literals;

using RecordingSink = testing::CaptureSink;

VPNSession Session(std::chrono::system_clock::duration expiresIn = 1h) {
  VPNSession s = testing::SampleSession(std::chrono::system_clock::now() + expiresIn);
  s.InterfaceName = "CaldrixTun3";
  return s;
}

TEST(ManagerChoiceTest, OnlyAnElevatedDevBuildRunsTunnelsInProcess) {
  struct Case {
    std::string env;
    bool elevated;
    bool inProcess;
  };
  for (const Case& c : {Case{"production", true, false}, Case{"production", false, false},
                        Case{"dev", false, false}, Case{"dev", true, true}}) {
    auto sink = std::make_shared<RecordingSink>();
    auto m = choosePlatformManager(log::Logger({sink}), c.env, "3.0.2", testing::FakeTrustedTunnelStarter(false),
                                   std::nullopt, c.elevated);
    EXPECT_EQ((sink->Count("Trusted connection manager: in-process (dev, elevated)") > 0), c.inProcess) << c.env;
    EXPECT_EQ((sink->Count("Trusted connection manager: delegating to Caldrix Agent") > 0), !c.inProcess) << c.env;
  }
}

TEST(LocalManagerTest, PrivilegeErrorMakesItUnavailable) {
  auto m = newLocalManager(log::Logger(), testing::FakeTrustedTunnelStarter(false), Error::New("not elevated"));
  EXPECT_EQ(m->Available(), std::make_pair(false, std::string("not elevated")));
  auto t = m->StartVPNTunnel("obj", Session());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "trusted connection unavailable: not elevated");
}

TEST(LocalManagerTest, RefusesInvalidSessionsBeforeStarting) {
  auto sink = std::make_shared<RecordingSink>();
  std::atomic<int> starts{0};
  auto starter = [&](const VPNSession& s) {
    ++starts;
    return testing::FakeTrustedTunnelStarter(false)(s);
  };
  auto m = newLocalManager(log::Logger({sink}), starter, std::nullopt);
  EXPECT_EQ(m->Available(), std::make_pair(true, std::string()));
  VPNSession expired = Session(-1s);
  const std::string when = agent_protocol::FormatRFC3339(agent_protocol::InLocalZone(expired.ExpiresAt));
  auto t = m->StartVPNTunnel("obj", expired);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "invalid trusted connection session: expiresAt: already expired (" + when + ")");
  EXPECT_TRUE((sink->Count("Trusted connection rejected by validation") > 0));
  EXPECT_EQ(starts.load(), 0);
}

TEST(LocalManagerTest, StartsThroughTheStarterAndPassesItsErrorUnchanged) {
  std::optional<VPNSession> seen;
  auto starter = [&](const VPNSession& s) {
    seen = s;
    return testing::FakeTrustedTunnelStarter(false)(s);
  };
  auto m = newLocalManager(log::Logger(), starter, std::nullopt);
  auto t = m->StartVPNTunnel("obj/1", Session());
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->InterfaceName, "CaldrixTun3");  // as the session carries it
  EXPECT_FALSE((*t)->DoneSignal().IsClosed());
  (*t)->Close();
  EXPECT_TRUE((*t)->DoneSignal().WaitFor(1s));
  EXPECT_EQ((*t)->CloseReason().first, "client_request");

  VPNSession failing = Session();
  failing.ServerAddr = "fail.test:443";
  auto f = m->StartVPNTunnel("obj", failing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "trusted: dial downstream: connection refused");
}

}  // namespace
}  // namespace caldrix::trusted
