// Trusted connections as users get them: the built client asks the portal
// simulator for a "nat" item beside a port forward, and the tunnel reaches
// wireguard-go in a network namespace of the test's own — run by the client
// itself (a development build started as root) or by the agent for an
// ordinary user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "support/client_road_fixture.hpp"
#include "core/text.hpp"
#include "trusted/agent_manager.hpp"
#include "support/loopback_peers.hpp"
#include "support/tunnel_fixtures.hpp"
#include "wg/crypto.hpp"
#include "wg/netns.hpp"
#include "wg/uapi.hpp"

namespace caldrix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAdapter = "CaldrixTun0";
constexpr uid_t kNobody = 65534;

using wg::testing::KeyBase64;

// Every JSON log record written under `dir`.
std::vector<json> LogRecordsUnder(const std::string& dir) {
  std::vector<json> records;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".log") continue;
    for (auto& r : ReadJsonLines(e.path())) records.push_back(std::move(r));
  }
  return records;
}

bool Logged(const std::vector<json>& records, const std::string& msg, const json& attrs = json::object()) {
  for (const auto& r : records) {
    if (r.value("msg", "") != msg) continue;
    bool all = true;
    for (const auto& [k, v] : attrs.items()) all = all && r.contains(k) && r[k] == v;
    if (all) return true;
  }
  return false;
}

bool AdapterExists() { return wg::testing::Run({"ip", "link", "show", "dev", kAdapter}) == 0; }

class TrustedRoadTest : public ClientRoad {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NETNS();
    if (const std::string why = wg::testing::InteropUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<wg::testing::Netns>();
    ASSERT_TRUE(ns_->ok());
    const std::string peerIf = "cxr" + std::to_string(::getpid() % 100000);
    peer_ = std::make_unique<wg::testing::WireguardGo>(*ns_, peerIf, tmp_ + "/wireguard-go.log");
    ASSERT_TRUE(peer_->Start());
    ASSERT_TRUE(peer_->Configure(wg::ToHex(theirs_.bytes), {"listen-port", "51820", "peer",
                                                        KeyBase64(wg::PublicKey(ours_.bytes)),
                                                        "allowed-ips", "10.92.0.2/32"}));
    ASSERT_EQ(ns_->Exec({"ip", "addr", "add", "10.92.0.1/24", "dev", peerIf}), 0);
    ASSERT_EQ(ns_->Exec({"ip", "link", "set", peerIf, "up"}), 0);

    StartSim({{"credentials",
               {{"p2p", json::array({{{"p2pKey", "key-f"}, {"p2pMode", "localproxy"}, {"upstreamAddress", "127.0.0.1"}},
                                     {{"p2pKey", "key-n"},
                                      {"p2pMode", "nat"},
                                      {"upstreamAddress", "10.92.0.2/24"},
                                      {"wgAllowedIPs", {"10.92.0.1/32"}},
                                      {"wgServerPublicKey", KeyBase64(wg::PublicKey(theirs_.bytes))},
                                      {"wgClientPrivateKey", KeyBase64(ours_.bytes)}}})}}},
              {"tunnels", json::array({{{"key", "key-f"}, {"mode", "localproxy"}, {"upstream", service_.Address()}},
                                       NatRoute()})}});
  }

  json NatRoute() const {
    json route = {{"key", "key-n"}, {"mode", "nat"}, {"upstream", ns_->ns_ip() + ":51820"}};
    route.update(natExtra_);
    return route;
  }

  void TearDown() override {
    ClientRoad::TearDown();
    if (agent_.pid > 0) {
      ::kill(agent_.pid, SIGTERM);
      EXPECT_TRUE(WaitExit(agent_.pid, 20s).has_value()) << ReadFile(agentOut_);
    }
    peer_.reset();
    ns_.reset();
  }

  // The agent as root on a socket of the test's own, its folder open to other
  // users; it trusts the simulator's CA as the client does.
  void StartAgent() {
    const std::string dir = tmp_ + "/agent";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    ::chmod(tmp_.c_str(), 0711);
    agentSocket_ = dir + "/run/agent.sock";
    agentOut_ = dir + "/agent-output.txt";
    agent_ = Spawn({CALDRIX_AGENT_BIN, "debug", "-socket", agentSocket_}, {{"CALDRIX_AGENT_LOG_DIR", dir + "/logs"}, {"SSL_CERT_FILE", sim_->caFile}},
                   agentOut_);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(agentSocket_); }, 10s)) << ReadFile(agentOut_);
  }

  // Both items of one request come up; the request's UUID.
  std::string ConnectBoth() {
    const std::string uuid = Bulk("p2p", json::array({Resource("fwd", sim_->url, {{"port", 443}, {"p2pMode", "localproxy"}}),
                                                      Resource("tc", sim_->url, {{"p2pMode", "nat"}})}));
    EXPECT_FALSE(uuid.empty());
    WaitSecrets(uuid, 2);
    Message("p2p", uuid, "askCredentialP2P");
    EXPECT_TRUE(WaitStatus("p2p", "tc", kConnected, 30s)) << LastUpdateText(uuid) << ReadFile(out_);
    EXPECT_TRUE(WaitStatus("p2p", "fwd", kConnected, 10s)) << LastUpdateText(uuid);
    return uuid;
  }

  // Traffic crosses the tunnel and the forward; removing the trusted item
  // takes its adapter away and leaves the forward working. With `asUser`
  // (the requesting user's command prefix) only that user's traffic is
  // routed into the tunnel: root's and another user's route stays as it was.
  void CheckBothThenRemoveTheTunnel(const std::string& uuid, const std::vector<std::string>& asUser = {}) {
    ASSERT_TRUE(AdapterExists());
    EXPECT_EQ(wg::testing::Run({"ping", "-c", "3", "-W", "5", "-I", kAdapter, "10.92.0.1"}), 0);
    EXPECT_TRUE(wg::testing::TcpEchoIntact(*ns_, "10.92.0.1", 7070, std::size_t{1} << 20, tmp_, asUser))
        << ReadFile(tmp_ + "/echo-client.txt") << ReadFile(agentOut_);
    if (!asUser.empty()) {
      const auto routedTo = [](int uid) { return RunCommand("ip route get 10.92.0.1 uid " + std::to_string(uid)); };
      EXPECT_NE(routedTo(kNobody).find(std::string("dev ") + kAdapter), std::string::npos) << routedTo(kNobody);
      EXPECT_EQ(routedTo(0).find(std::string("dev ") + kAdapter), std::string::npos) << routedTo(0);
      EXPECT_EQ(routedTo(1000).find(std::string("dev ") + kAdapter), std::string::npos) << routedTo(1000);
    }
    const std::string forward = Body(uuid, "fwd").value("socket", "");
    ASSERT_FALSE(forward.empty());
    EXPECT_TRUE(EchoesConcurrently(forward, 5));

    EXPECT_EQ(Remove("p2p", uuid, "tc").status, 200);
    EXPECT_TRUE(WaitUntil([] { return !AdapterExists(); }, 15s)) << "the adapter outlived its item";
    EXPECT_EQ(Status("p2p", "tc")["status"], kUnknown);
    EXPECT_EQ(Status("p2p", "fwd")["status"], kConnected);
    EXPECT_TRUE(EchoesConcurrently(forward, 3));
  }

  TcpEchoServer service_;
  // More of the nat route's switches (redial, cuts), set by a fixture's constructor.
  json natExtra_ = json::object();
  const wg::SecretKey ours_ = wg::NewPrivateKey();
  const wg::SecretKey theirs_ = wg::NewPrivateKey();
  std::unique_ptr<wg::testing::Netns> ns_;
  std::unique_ptr<wg::testing::WireguardGo> peer_;
  ChildProcess agent_;
  std::string agentSocket_;
  std::string agentOut_;
};

TEST_F(TrustedRoadTest, DevelopmentBuildAsRootRunsTheTunnelItself) {
  ClientLaunch dev;
  dev.bin = CALDRIX_CLIENT_DEV_BIN;
  ASSERT_NO_FATAL_FAILURE(StartClient(sim_->caFile, dev));
  const std::string uuid = ConnectBoth();
  CheckBothThenRemoveTheTunnel(uuid);
  EXPECT_TRUE(Logged(LogRecordsUnder(home_), "Trusted connection manager: in-process (dev, elevated)"));
}

TEST_F(TrustedRoadTest, OrdinaryUserRunsTheTunnelThroughTheAgent) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ClientLaunch user;
  user.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  user.env = {{"CALDRIX_AGENT_SOCKET", agentSocket_}};
  user.uid = kNobody;
  ASSERT_NO_FATAL_FAILURE(StartClient(sim_->caFile, user));
  const std::string uuid = ConnectBoth();
  // The system's python: the user cannot reach root's own.
  std::vector<std::string> asUser = user.prefix;
  asUser.insert(asUser.end(), {"/usr/bin/env", "PATH=/usr/bin:/bin"});
  CheckBothThenRemoveTheTunnel(uuid, asUser);
  // The agent ran it, and saw who asked.
  EXPECT_TRUE(Logged(LogRecordsUnder(tmp_ + "/agent/logs"), "client connected", {{"uid", kNobody}}));
  EXPECT_TRUE(Logged(LogRecordsUnder(home_), "Trusted connection manager: delegating to Caldrix Agent"));
}

// The simulator drops the agent's stream to the tunnel endpoint in the middle
// of a transfer; the agent redials it and tells its client.
class AgentRedialTest : public TrustedRoadTest {
 protected:
  AgentRedialTest() { natExtra_ = {{"cuts", json::array({{{"how", "close"}, {"afterBytes", 256 * 1024}}})}}; }

  trusted::VPNSession Session() const {
    return NatSession("key-n", sim_->tunnelAddress, "10.92.0.2/24", "10.92.0.1", wg::ToHex(ours_.bytes),
                      wg::ToHex(wg::PublicKey(theirs_.bytes)), 10min);
  }

  // `caldrix-agent status --json`'s tunnels.
  json AgentStatusTunnels() {
    const std::string out = tmp_ + "/status.txt";
    const auto child = Spawn({CALDRIX_AGENT_BIN, "status", "--json", "-socket", agentSocket_}, {}, out);
    EXPECT_EQ(WaitExit(child.pid, 10s), std::optional<int>(0)) << ReadFile(out);
    json tunnels = json::array();
    const json s = json::parse(ReadFile(out), nullptr, false);
    if (s.is_object())
      for (const auto& c : s.value("connections", json::array()))
        for (const auto& t : c.value("tunnels", json::array())) tunnels.push_back(t);
    return tunnels;
  }
};

TEST_F(AgentRedialTest, TheClientHearsTheAgentsTunnelRedialAndStatusCountsIt) {
  // Before the manager, so they outlive every report.
  std::mutex mu;
  std::vector<trusted::LinkStatus> seen;
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  trusted::AgentOptions options;
  options.socketPath = agentSocket_;
  auto manager = trusted::newAgentManager(log::Logger(), "production", "3.0.2", options);
  auto started = manager->StartVPNTunnel("redial", Session());
  ASSERT_TRUE(started) << started.error().Text() << ReadFile(agentOut_);
  const auto tunnel = *started;
  tunnel->WatchLink([&](const trusted::LinkStatus& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  });

  // The cut falls inside this transfer; the inner connection carries on.
  EXPECT_TRUE(wg::testing::TcpEchoIntact(*ns_, "10.92.0.1", 7070, std::size_t{1} << 20, tmp_, {}))
      << ReadFile(tmp_ + "/echo-client.txt") << ReadFile(agentOut_);
  ASSERT_TRUE(WaitUntil([&] { return tunnel->Link().reconnects == 1 && !tunnel->Link().reconnecting; }, 30s))
      << ReadFile(agentOut_);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].reconnecting);
    EXPECT_EQ(seen[0].reconnects, 0u);
    EXPECT_NE(seen[0].lostBecause, "");
    EXPECT_FALSE(seen[1].reconnecting);
    EXPECT_EQ(seen[1].reconnects, 1u);
  }
  const auto traffic = tunnel->Traffic();
  ASSERT_TRUE(traffic);
  EXPECT_GT(traffic->rxBytes, std::int64_t{1} << 20);
  EXPECT_GT(traffic->txBytes, std::int64_t{1} << 20);
  EXPECT_GT(traffic->lastHandshakeSec, 0);

  const json tunnels = AgentStatusTunnels();
  ASSERT_EQ(tunnels.size(), 1u) << tunnels.dump();
  EXPECT_EQ(tunnels[0]["reconnects"], 1);
  EXPECT_EQ(tunnels[0]["reconnecting"], false);
  EXPECT_GE(tunnels[0]["handshakeAgeSec"], 0);
  EXPECT_GT(tunnels[0]["rxBytes"], 1 << 20);
  const std::string table = tmp_ + "/table.txt";
  const auto child = Spawn({CALDRIX_AGENT_BIN, "status", "-socket", agentSocket_}, {}, table);
  ASSERT_EQ(WaitExit(child.pid, 10s), std::optional<int>(0));
  // The tunnel's line ends with its link state and reconnect count.
  const std::string text = ReadFile(table);
  const auto row = text.find(kAdapter);
  ASSERT_NE(row, std::string::npos) << text;
  std::vector<std::string> words;
  std::istringstream columns(text.substr(row, text.find('\n', row) - row));
  for (std::string w; columns >> w;) words.push_back(w);
  ASSERT_GE(words.size(), 2u) << text;
  EXPECT_EQ(words[words.size() - 2], "up") << text;
  EXPECT_EQ(words.back(), "1") << text;

  tunnel->Close();
  EXPECT_TRUE(WaitUntil([] { return !AdapterExists(); }, 15s));
}

}  // namespace
}  // namespace caldrix::testing
