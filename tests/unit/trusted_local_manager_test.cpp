/*
 * Tests how choosePlatformManager picks either the in-process manager or the one that delegates to
 * the agent. Also tests how newLocalManager's in-process manager checks privilege and sessions
 * before starting tunnels through its starter. AgentSocketStandIn listens at the agent's socket
 * path, and whether Available connected to it shows which manager was chosen. Log lines are
 * captured in a sink and counted to check what the manager reported.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "support/fake_trusted_tunnel.hpp"
#include "support/capture_sink.hpp"
#include "support/sample_session.hpp"
#include "trusted/agent_manager.hpp"
#include "trusted/manager.hpp"
#include "agent_protocol/protocol.hpp"
#include "agent_protocol/rfc3339.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace caldrix::trusted {
namespace {

using namespace std::chrono_literals;

using RecordingSink = testing::CaptureSink;

// A negative expiresIn gives an already expired session; the interface name lets a test see that
// the starter got the session unchanged.
VPNSession Session(std::chrono::system_clock::duration expiresIn = 1h) {
  VPNSession s = testing::SampleSession(std::chrono::system_clock::now() + expiresIn);
  s.InterfaceName = "CaldrixTun3";
  return s;
}

// A listening socket where the agent's would be: a manager that delegates
// to the agent knocks on it, one that runs tunnels in-process never does.
class AgentSocketStandIn {
 public:
  explicit AgentSocketStandIn(const std::string& path) {
    // The socket is non-blocking, so accept4 in Knocked returns -1 once the queue is empty instead
    // of waiting.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strncpy leaves the last byte of the zeroed address as the terminating NUL.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // This is false if socket, bind or listen failed; the test checks it before relying on
    // Knocked.
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~AgentSocketStandIn() {
    if (fd_ >= 0) ::close(fd_);
  }
  AgentSocketStandIn(const AgentSocketStandIn&) = delete;
  AgentSocketStandIn& operator=(const AgentSocketStandIn&) = delete;
  bool Listening() const { return listening_; }
  // Whether a connection came in since the last call; a connect on a Unix
  // socket is queued before it returns, so nothing needs waiting for.
  bool Knocked() {
    int n = 0;
    // Every queued connection is accepted and closed, so the next call reports only new ones.
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n > 0;
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

TEST(ManagerChoiceTest, OnlyAnElevatedDevBuildRunsTunnelsInProcess) {
  struct Case {
    std::string env;
    bool elevated;
    bool inProcess;
  };
  const std::string dir = testing::MakeTempDir();
  testing::ScopedEnv vars;
  vars.Set(agent_protocol::kSocketEnv, dir + "/agent.sock");
  AgentSocketStandIn agentSocket(dir + "/agent.sock");
  ASSERT_TRUE(agentSocket.Listening());
  // Of the four env and elevation pairs, only dev with elevated runs in-process.
  for (const Case& c : {Case{"production", true, false}, Case{"production", false, false},
                        Case{"dev", false, false}, Case{"dev", true, true}}) {
    const std::string name = c.env + (c.elevated ? " elevated" : "");
    // Each case gets a new sink, so the log counts see only that case's lines.
    auto sink = std::make_shared<RecordingSink>();
    std::atomic<int> starts{0};
    auto starter = [&](const VPNSession& s) {
      ++starts;
      return testing::FakeTrustedTunnelStarter(false)(s);
    };
    auto m = choosePlatformManager(log::Logger({sink}), c.env, "3.0.2", starter, std::nullopt, c.elevated);
    // The agent's manager asks the agent's socket; the in-process one is
    // available by itself and starts through the starter.
    const auto available = m->Available();
    EXPECT_EQ(agentSocket.Knocked(), !c.inProcess) << name;
    if (c.inProcess) {
      EXPECT_EQ(available, std::make_pair(true, std::string())) << name;
      auto t = m->StartVPNTunnel("obj", Session());
      ASSERT_TRUE(t) << t.error().Text();
      (*t)->Close();
      EXPECT_EQ(starts.load(), 1) << name;
    }
    m->Shutdown();
    // The choice is also logged, as the product's record of it.
    EXPECT_EQ((sink->Count("Trusted connection manager: in-process (dev, elevated)") > 0), c.inProcess) << name;
    EXPECT_EQ((sink->Count("Trusted connection manager: delegating to Caldrix Agent") > 0), !c.inProcess) << name;
  }
  std::filesystem::remove_all(dir);
}

TEST(LocalManagerTest, PrivilegeErrorMakesItUnavailable) {
  // The privilege error given at construction is what Available reports, and StartVPNTunnel
  // returns it under a fixed prefix.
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
  // The expected text shows the expiry in the local zone as RFC 3339, as the manager's message
  // does.
  const std::string when = agent_protocol::FormatRFC3339(agent_protocol::InLocalZone(expired.ExpiresAt));
  auto t = m->StartVPNTunnel("obj", expired);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "invalid trusted connection session: expiresAt: already expired (" + when + ")");
  EXPECT_TRUE((sink->Count("Trusted connection rejected by validation") > 0));
  // Validation refused the session before the starter was ever called.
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
  // The done signal stays open until Close, then closes within a second with the reason
  // client_request.
  EXPECT_FALSE((*t)->DoneSignal().IsClosed());
  (*t)->Close();
  EXPECT_TRUE((*t)->DoneSignal().WaitFor(1s));
  EXPECT_EQ((*t)->CloseReason().first, "client_request");

  VPNSession failing = Session();
  failing.ServerAddr = "fail.test:443";
  auto f = m->StartVPNTunnel("obj", failing);
  ASSERT_FALSE(f);
  // The starter's failure text comes back with nothing added.
  EXPECT_EQ(f.error().Text(), "trusted: dial downstream: connection refused");
}

}  // namespace
}  // namespace caldrix::trusted
