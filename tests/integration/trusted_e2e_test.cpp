// The whole trusted connection against a real WireGuard peer: our engine on
// a TUN adapter, its datagrams framed in one TLS stream to the portal
// simulator, whose "nat" relay turns them into UDP for wireguard-go in a
// network namespace of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "trusted/trusted_start.hpp"
#include "dial/dialer.hpp"
#include "trusted/tcp_bind.hpp"
#include "trusted/vpn_tunnel.hpp"
#include "support/portal_sim_process.hpp"
#include "support/capture_sink.hpp"
#include "support/process.hpp"
#include "support/sleeping_clocks.hpp"
#include "support/tunnel_fixtures.hpp"
#include "wg/crypto.hpp"
#include "wg/netns.hpp"
#include "wg/uapi.hpp"

namespace caldrix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// wireguard-go in its namespace behind the simulator's relay; our side in
// the test's private namespace.
class TrustedE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NETNS();
    if (const std::string why = wg::testing::InteropUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<wg::testing::Netns>();
    ASSERT_TRUE(ns_->ok());
    dir_ = MakeTempDir();
    // wireguard-go's control socket lives in a folder every namespace
    // shares: the name is unique per test process.
    peerIf_ = "cxe" + std::to_string(::getpid() % 100000);
    peer_ = std::make_unique<wg::testing::WireguardGo>(*ns_, peerIf_, dir_ + "/wireguard-go.log");
    ASSERT_TRUE(peer_->Start());

    ourKey_ = wg::NewPrivateKey();
    peerKey_ = wg::NewPrivateKey();
    ASSERT_TRUE(peer_->Configure(wg::ToHex(peerKey_.bytes),
                                 {"listen-port", "51820", "peer",
                                  base64::Encode(KeyText(wg::PublicKey(ourKey_.bytes))),
                                  "allowed-ips", "10.91.0.2/32"}));
    ASSERT_EQ(ns_->Exec({"ip", "addr", "add", "10.91.0.1/24", "dev", peerIf_}), 0);
    ASSERT_EQ(ns_->Exec({"ip", "link", "set", peerIf_, "up"}), 0);

    ASSERT_NO_FATAL_FAILURE(StartSim("sim", nlohmann::json::object()));
  }

  // A simulator whose nat route to the peer takes `route`'s extra fields
  // (redial, cuts); it replaces the one before.
  void StartSim(const std::string& name, const nlohmann::json& route) {
    sim_.reset();
    nlohmann::json nat = {{"key", "wg-key"}, {"mode", "nat"}, {"upstream", ns_->ns_ip() + ":51820"}};
    nat.update(route);
    sim_ = PortalSimProcess::Start({{"listen", "127.0.0.1"}, {"tunnels", {nat}}}, dir_ + "/" + name);
    ASSERT_TRUE(sim_);
    ::setenv("SSL_CERT_FILE", sim_->caFile.c_str(), 1);
    dialer_ = std::make_shared<const dial::Dialer>();
  }

  // The defaults, but a window and a stall time a test can wait for.
  static trusted::RedialSettings QuickRedial(std::chrono::seconds window = 60s) {
    trusted::RedialSettings r;
    r.window = window;
    r.stallAfter = 2s;
    return r;
  }

  // The simulator's records of the key's streams, once `n` have ended.
  std::vector<nlohmann::json> EndedStreams(std::size_t n) const {
    std::vector<nlohmann::json> out;
    WaitUntil([&] {
      out = sim_->Tunnels();
      return out.size() >= n;
    }, 20s);
    return out;
  }

  void TearDown() override {
    dialer_.reset();
    sim_.reset();
    peer_.reset();
    ns_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static std::string KeyText(const wg::Key& k) {
    return std::string(reinterpret_cast<const char*>(k.data()), k.size());
  }

  trusted::VPNSession Session(std::chrono::seconds ttl) const {
    trusted::VPNSession s = NatSession("wg-key", sim_->tunnelAddress, "10.91.0.2/24", "10.91.0.1",
                                       wg::ToHex(ourKey_.bytes), wg::ToHex(wg::PublicKey(peerKey_.bytes)), ttl);
    s.InterfaceName = "cxe2e0";
    return s;
  }

  std::unique_ptr<wg::testing::Netns> ns_;
  std::unique_ptr<wg::testing::WireguardGo> peer_;
  std::unique_ptr<PortalSimProcess> sim_;
  Result<std::shared_ptr<trusted::VPNTunnel>> Start(const trusted::VPNSession& s,
                                                     trusted::RedialSettings redial = QuickRedial()) const {
    return trusted::StartVPNTunnel(*dialer_, trusted::WithRealEngine("production", log::Logger({sink_})), s,
                                   redial);
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();

  std::shared_ptr<const dial::Dialer> dialer_;
  wg::SecretKey ourKey_;
  wg::SecretKey peerKey_;
  std::string dir_;
  std::string peerIf_;
};

TEST_F(TrustedE2ETest, PingAndBytesCrossTheTunnelIntact) {
  // Started the way the client's manager and the agent start them.
  auto started = trusted::NewTrustedTunnelStarter(dialer_, "production", log::Logger())(Session(120s));
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto tunnel = *started;
  EXPECT_EQ(tunnel->InterfaceName(), "cxe2e0");

  // ICMP through the adapter, the engine, the TLS stream, the relay and the peer.
  EXPECT_EQ(wg::testing::Run({"ping", "-c", "3", "-W", "5", "-I", "cxe2e0", "10.91.0.1"}), 0);

  // A TCP echo in the peer's namespace returns 1 MiB exactly as sent.
  EXPECT_TRUE(wg::testing::TcpEchoIntact(*ns_, "10.91.0.1", 7070, std::size_t{1} << 20, dir_));

  // The engine's counters saw the traffic; no key leaves the handle.
  const auto counters = tunnel->IpcGet();
  ASSERT_TRUE(counters.has_value());
  EXPECT_NE(counters->find("rx_bytes="), std::string::npos);
  EXPECT_EQ(counters->find("private_key="), std::string::npos);

  tunnel->Close();
  EXPECT_EQ(tunnel->CloseReason().first, "client_request");
  EXPECT_NE(wg::testing::Run({"ip", "link", "show", "cxe2e0"}), 0) << "the adapter is gone";
}

TEST_F(TrustedE2ETest, ExpiryAndTheStreamsEndCloseTheTunnel) {
  auto expiring = Start(Session(2s));
  ASSERT_TRUE(expiring.has_value()) << expiring.error().Text();
  ASSERT_TRUE((*expiring)->DoneSignal().WaitFor(15s));
  EXPECT_EQ((*expiring)->CloseReason().first, "expired");

  // Redials go on for the window only.
  auto dropped = Start(Session(120s), QuickRedial(2s));
  ASSERT_TRUE(dropped.has_value()) << dropped.error().Text();
  EXPECT_EQ(wg::testing::Run({"ping", "-c", "1", "-W", "5", "-I", "cxe2e0", "10.91.0.1"}), 0);
  sim_.reset();  // the portal side goes away
  ASSERT_TRUE((*dropped)->DoneSignal().WaitFor(15s));
  const auto [reason, err] = (*dropped)->CloseReason();
  EXPECT_EQ(reason, "transport_error");
  EXPECT_TRUE(err.has_value());
}

// The simulator cuts the stream under a TCP transfer inside the tunnel; the
// connection redials and the transfer goes on, every byte intact.
TEST_F(TrustedE2ETest, ATransferInsideTheTunnelSurvivesCutStreams) {
  using nlohmann::json;
  auto cut = [](const char* how, int afterMiB) { return json{{"how", how}, {"afterBytes", afterMiB << 20}}; };
  const struct {
    std::string name;
    json cuts;
  } cases[] = {
      {"close", {cut("close", 4)}},
      {"reset", {cut("reset", 4)}},
      {"stall", {cut("stall", 4)}},
      {"repeated", {cut("close", 2), cut("stall", 2), cut("reset", 2)}},
  };
  int port = 7070;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartSim("sim-" + c.name, {{"cuts", c.cuts}}));
    const int losses = sink_->Count("Trusted connection stream lost, redialling");
    auto tunnel = Start(Session(300s));
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Text();

    // 16 MiB each way: every cut falls inside the transfer.
    EXPECT_TRUE(wg::testing::TcpEchoIntact(*ns_, "10.91.0.1", port++, std::size_t{16} << 20, dir_));

    const auto link = (*tunnel)->Link();
    EXPECT_EQ(link.reconnects, c.cuts.size());
    EXPECT_FALSE(link.reconnecting);
    EXPECT_FALSE((*tunnel)->DoneSignal().IsClosed());
    EXPECT_EQ(sink_->Count("Trusted connection stream lost, redialling") - losses, static_cast<int>(c.cuts.size()));
    // Each cut stream ended as the simulator was told, and its successor
    // carried on with the same peer.
    const auto streams = EndedStreams(c.cuts.size());
    ASSERT_GE(streams.size(), c.cuts.size());
    for (std::size_t i = 0; i < c.cuts.size(); ++i) {
      EXPECT_EQ(streams[i].value("stream", 0), static_cast<int>(i + 1));
      EXPECT_EQ(streams[i].value("end", ""), "cut: " + c.cuts[i].value("how", ""));
    }
    (*tunnel)->Close();
    EXPECT_EQ((*tunnel)->CloseReason().first, "client_request");
  }
}

// An idle tunnel's redialled stream carries a handshake at once: the
// answer proves the stream accepted, so a reset right after it is a loss to
// redial again, not a refusal that ends the connection.
TEST_F(TrustedE2ETest, AnIdleTunnelsRedialledStreamIsAnsweredAndOutlivesAnEarlyReset) {
  using nlohmann::json;
  // Each stream is cut once a handshake (148 + 92 bytes) and the keepalive
  // confirming it (32) crossed: the first once the tunnel is up, the second
  // only if the redial sends a handshake of its own. No traffic of the
  // test's crosses.
  const json cuts = json::array({{{"how", "close"}, {"afterBytes", 241}}, {{"how", "reset"}, {"afterBytes", 241}}});
  ASSERT_NO_FATAL_FAILURE(StartSim("sim-idle", {{"cuts", cuts}}));
  auto tunnel = Start(Session(300s));
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Text();
  const auto streams = EndedStreams(2);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].value("end", ""), "cut: close");
  EXPECT_EQ(streams[1].value("end", ""), "cut: reset");
  EXPECT_TRUE(WaitUntil([&] { return (*tunnel)->Link().reconnects >= 1 && !(*tunnel)->Link().reconnecting; }, 20s));
  EXPECT_FALSE((*tunnel)->DoneSignal().IsClosed());
  // The reset may come before or after the redial saw the answer.
  EXPECT_EQ(sink_->Count("Trusted connection stream lost, redialling") +
                sink_->Count("Trusted connection redialled stream lost again"),
            2);
  // Each redial that began came back.
  EXPECT_EQ(static_cast<std::uint64_t>(sink_->Count("Trusted connection stream lost, redialling")),
            (*tunnel)->Link().reconnects);
  // The third stream carries.
  EXPECT_EQ(wg::testing::Run({"ping", "-c", "1", "-W", "5", "-I", "cxe2e0", "10.91.0.1"}), 0);
  (*tunnel)->Close();
  EXPECT_EQ((*tunnel)->CloseReason().first, "client_request");
}

// After a sleep the stream must answer the engine's handshake at once: a
// live one stays, a silent one is redialled without waiting for the stall
// rule, and the transfer inside goes on intact.
TEST_F(TrustedE2ETest, AfterASleepASilentStreamIsRedialledAtOnce) {
  constexpr const char* kAnswered = "Trusted connection stream answered after the sleep";
  constexpr const char* kSlept = "Clock jumped: the machine slept, checking the trusted connection's stream";
  SleepingClocks clocks;
  auto redial = QuickRedial();
  redial.stallAfter = 600s;  // only the check after the sleep can find the stall
  redial.clocks = clocks.Source();

  {
    SCOPED_TRACE("live stream");
    auto tunnel = Start(Session(300s), redial);
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Text();
    EXPECT_EQ(wg::testing::Run({"ping", "-c", "1", "-W", "5", "-I", "cxe2e0", "10.91.0.1"}), 0);
    const int answered = sink_->Count(kAnswered);
    clocks.Sleep(30s);
    // Idle, so only the answer to the engine's handshake can prove it live.
    EXPECT_TRUE(WaitUntil([&] { return sink_->Count(kAnswered) > answered; }, 20s));
    EXPECT_EQ((*tunnel)->Link().reconnects, 0u);
    (*tunnel)->Close();
  }

  SCOPED_TRACE("stalled stream");
  ASSERT_NO_FATAL_FAILURE(
      StartSim("sim-sleep", {{"cuts", nlohmann::json::array({{{"how", "stall"}, {"afterBytes", 4 << 20}}})}}));
  auto tunnel = Start(Session(300s), redial);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Text();
  std::atomic<bool> intact{false};
  std::thread transfer(
      [&] { intact = wg::testing::TcpEchoIntact(*ns_, "10.91.0.1", 7170, std::size_t{16} << 20, dir_); });
  // The stall: well into the transfer, nothing has come back for a while.
  std::int64_t lastRx = 0;
  auto lastChange = std::chrono::steady_clock::now();
  const bool stalled = WaitUntil([&] {
    const auto rx = (*tunnel)->Traffic().value_or(trusted::UapiCounters{}).rxBytes;
    const auto now = std::chrono::steady_clock::now();
    if (rx != lastRx) lastChange = now;
    lastRx = rx;
    return rx > (std::int64_t{1} << 20) && now - lastChange >= 1500ms;
  }, 30s);
  EXPECT_TRUE(stalled);
  const int slept = sink_->Count(kSlept);
  clocks.Sleep(30s);
  EXPECT_TRUE(WaitUntil([&] { return (*tunnel)->Link().reconnects == 1; }, 20s));
  transfer.join();
  EXPECT_TRUE(intact) << "the transfer goes on over the redialled stream";
  EXPECT_EQ(sink_->Count(kSlept) - slept, 1);
  EXPECT_EQ(EndedStreams(1).front().value("end", ""), "cut: stall");
  (*tunnel)->Close();
}

// How redialling ends a connection: a refusing endpoint ends it at the first
// redial, an expiry while redialling ends it as an expiry.
TEST_F(TrustedE2ETest, ARefusedRedialOrTheExpiryEndsTheConnection) {
  using nlohmann::json;
  const struct {
    std::string name;
    json route;
    bool portalGoes;  // the simulator ends once the tunnel runs
    std::chrono::seconds ttl;
    std::string reason;
  } cases[] = {
      {"refused", {{"redial", "refuse"}, {"cuts", {{{"how", "close"}, {"afterBytes", 0}}}}}, false, 300s,
       "transport_error"},
      {"expiry while redialling", json::object(), true, 6s, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartSim("sim-" + c.name, c.route));
    auto tunnel = Start(Session(c.ttl));
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Text();
    if (c.portalGoes) sim_.reset();
    // Well before the 60 s window.
    ASSERT_TRUE((*tunnel)->DoneSignal().WaitFor(20s));
    const auto [reason, err] = (*tunnel)->CloseReason();
    EXPECT_EQ(reason, c.reason);
    if (c.reason == "transport_error") {
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(Is(*err, trusted::ErrRedialRefused())) << err->Text();
      // One redial only: the simulator saw the first stream and the refused one.
      const auto streams = EndedStreams(2);
      ASSERT_EQ(streams.size(), 2u);
      EXPECT_EQ(streams[1].value("end", ""), "redial refused");
      EXPECT_EQ((*tunnel)->Link().reconnects, 0u);
    }
    EXPECT_NE(wg::testing::Run({"ip", "link", "show", "cxe2e0"}), 0) << "the adapter is gone";
  }
}

}  // namespace
}  // namespace caldrix::testing
