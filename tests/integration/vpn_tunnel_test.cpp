/*
 * Integration tests of the trusted VPN tunnel. StartVPNTunnelConn and StartVPNTunnel take a
 * session and a TLS stream, create a TUN adapter and routes in a private network namespace, and
 * hand the adapter and a bind over that stream to an engine made by the factory in
 * TrustedStartDeps. EngineDouble stands in for that engine: it stores the configuration text, runs
 * one receive loop on the bind, can send datagrams that the echo endpoint returns, and counts
 * closes in an EngineLog shared with the test. The tests cover configuration text, engine log
 * mapping, close reasons, expiry, per-user routing rules, stream redial and start failures; each
 * VpnTunnelTest test skips without root.
 */
#include "trusted/vpn_tunnel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/runner.hpp"
#include "dial/dialer.hpp"
#include "trusted/linux/iface_config.hpp"
#include "dial/net_errors.hpp"
#include "dial/tls_dial.hpp"
#include "support/process.hpp"
#include "support/scripted_tls_server.hpp"
#include "support/sleeping_clocks.hpp"
#include "support/tls_echo_server.hpp"
#include "support/tunnel_fixtures.hpp"

namespace caldrix::trusted {
namespace {

using namespace std::chrono_literals;
using testing::TlsPeer;

// What the engine double saw and did, shared with the test.
struct EngineLog {
  // mu guards config, received and receiveErr; the counters and flags are atomics read without it.
  std::mutex mu;
  std::string config;
  std::vector<std::string> received;
  std::optional<Error> receiveErr;
  std::atomic<int> closes{0};
  std::atomic<int> handshakesAsked{0};
  // Set only as the last step of Close, after the bind, the reader thread and the TUN device are
  // closed, so tests use it to know the teardown has fully ended.
  std::atomic<bool> closeFinished{false};
  // A slow engine shutdown, to catch a teardown still running elsewhere.
  std::chrono::milliseconds closeDelay{0};
  // Ok() lets IpcSet accept; any failed Status put here is returned as the engine's refusal.
  Status refuseConfig = Ok();
};

// Stands in for the WireGuard engine only: takes the configuration, runs
// one receive loop on the bind like the engine does, and closes what it
// was given.
class EngineDouble final : public wg::Device {
 public:
  EngineDouble(std::shared_ptr<wg::TunDevice> tun, std::shared_ptr<wg::Bind> bind,
               std::shared_ptr<EngineLog> log)
      : tun_(std::move(tun)), bind_(std::move(bind)), log_(std::move(log)) {}
  // Close runs at most once, so destruction after an earlier close adds no second count.
  ~EngineDouble() override { Close(); }

  Status IpcSet(std::string_view config) override {
    std::lock_guard lock(log_->mu);
    // A Status is true when OK, so an OK refuseConfig falls through and the text is stored;
    // otherwise the set failure is returned unchanged.
    if (!log_->refuseConfig) return log_->refuseConfig;
    log_->config = std::string(config);
    return Ok();
  }
  Result<std::string> IpcGet() override { return std::string("errno=0\n"); }
  void HandshakeNow() override { ++log_->handshakesAsked; }
  Status Up() override {
    // Only the first receive function the bind returns is used, on one thread.
    auto opened = bind_->Open(0);
    if (!opened) return Fail(opened.error());
    reader_ = std::thread([this, fn = opened->receivers.front()] {
      std::vector<std::uint8_t> buf(65535);
      // The loop ends only when the receive function fails. Close relies on closing the bind to
      // cause that; otherwise its join would block.
      for (;;) {
        std::span<std::uint8_t> bufs[1] = {buf};
        std::size_t sizes[1] = {0};
        wg::EndpointPtr eps[1];
        // One-slot batch: on success the bind writes the datagram length into sizes[0].
        auto n = fn(bufs, sizes, eps);
        // The lock is taken after the blocking receive, so the test can read received while the
        // loop waits.
        std::lock_guard lock(log_->mu);
        if (!n) {
          log_->receiveErr = n.error();
          return;
        }
        log_->received.emplace_back(reinterpret_cast<const char*>(buf.data()), sizes[0]);
      }
    });
    return Ok();
  }
  void Close() override {
    // exchange returns the old value, so only the first caller runs the body, whether it is the
    // tunnel's teardown, the destructor or a test.
    if (closed_.exchange(true)) return;
    ++log_->closes;
    // The delay comes before anything is closed, so closes is already counted while closeFinished
    // stays false for at least closeDelay.
    std::this_thread::sleep_for(log_->closeDelay);
    (void)bind_->Close();
    if (reader_.joinable()) reader_.join();
    tun_->Close();
    log_->closeFinished = true;
  }
  // Test-only helper outside the device interface: pushes one datagram through the bind with no
  // endpoint, as the engine would.
  Status Send(const std::string& datagram) {
    const std::span<const std::uint8_t> d(reinterpret_cast<const std::uint8_t*>(datagram.data()),
                                          datagram.size());
    const std::span<const std::uint8_t> batch[1] = {d};
    return bind_->Send(batch, nullptr);
  }

 private:
  std::shared_ptr<wg::TunDevice> tun_;
  std::shared_ptr<wg::Bind> bind_;
  std::shared_ptr<EngineLog> log_;
  std::thread reader_;
  std::atomic<bool> closed_{false};
};

struct Fixture {
  std::shared_ptr<EngineLog> engine = std::make_shared<EngineLog>();
  // Raw pointer to the engine the factory built; the tunnel owns it. It stays null when a start
  // fails before the engine is made.
  EngineDouble* device = nullptr;
  std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();

  TrustedStartDeps Deps() {
    return {"dev", log::Logger({sink}, log::Level::Debug),
            [this](std::shared_ptr<wg::TunDevice> tun, std::shared_ptr<wg::Bind> bind,
                   log::Logger) -> Result<std::unique_ptr<wg::Device>> {
              // Each created engine shares this fixture's EngineLog, so the test sees what the
              // device did after handing it to the tunnel.
              auto d = std::make_unique<EngineDouble>(std::move(tun), std::move(bind), engine);
              device = d.get();
              return d;
            }};
  }
};

// Default session with a 64-character private key, a 64-hex-digit public key, two networks and, by
// default, an expiry one hour ahead.
VPNSession Session(std::chrono::system_clock::time_point expires =
                       std::chrono::system_clock::now() + 1h) {
  VPNSession s;
  s.ServerAddr = "127.0.0.1:1";
  s.AssignedIP = "10.8.0.2/24";
  s.AllowedIPs = {"10.1.2.3/16", "fd00::1/64"};
  s.ClientPrivateKey = std::string(64, 'a');
  s.ServerPublicKey = std::string(63, '0') + "f";
  s.ExpiresAt = expires;
  return s;
}

// Tunnels to an endpoint that echoes every frame, in the test's namespace.
class VpnTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::InPrivateNetns()) GTEST_SKIP() << "needs root for a private network namespace";
    echo_ = std::make_unique<testing::TlsEchoServer>(testing::SharedPki());
    // A header size of zero means the echo server reads no session header, so DialConn's
    // header-less stream is echoed from its first byte.
    echo_->SetHeaderSize(0);
  }
  Result<std::shared_ptr<VPNTunnel>> Start(Fixture& f, const VPNSession& s) {
    // Every call dials a fresh stream to the echo server.
    return StartVPNTunnelConn(f.Deps(), s, testing::DialConn(echo_->Address()));
  }
  std::unique_ptr<testing::TlsEchoServer> echo_;
};

TEST(BuildWGConfigTest, SixLinesForTwoNetworksInOrder) {
  const std::string want =
      "private_key=" + std::string(64, 'a') + "\n" +
      "public_key=" + std::string(63, '0') + "f\n" +
      "endpoint=0.0.0.0:51820\n"
      "persistent_keepalive_interval=25\n"
      "allowed_ip=10.1.2.3/16\n"
      "allowed_ip=fd00::1/64\n";
  EXPECT_EQ(buildWGConfig(Session()), want);
}

TEST(EngineLoggerTest, DetailBecomesDebugAndFailuresBecomeErrors) {
  auto sink = std::make_shared<testing::CaptureSink>();
  // Debug records keep their text and attributes and gain wg=verbose; error records gain wg=error.
  const log::Logger engine = NewEngineLogger(log::Logger({sink}, log::Level::Debug));
  engine.Debug("handshake sent", {{"peer", "p1"}});
  engine.Error("decryption failed");
  const auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, log::Level::Debug);
  EXPECT_EQ(recs[0].msg, "handshake sent");
  EXPECT_EQ(testing::AttrText(recs[0], "peer"), "p1");
  EXPECT_EQ(testing::AttrText(recs[0], "wg"), "verbose");
  EXPECT_EQ(recs[1].level, log::Level::Error);
  EXPECT_EQ(testing::AttrText(recs[1], "wg"), "error");
}

TEST_F(VpnTunnelTest, StartsOnTheDefaultAdapterCarriesFramesAndClosesOnRequest) {
  Fixture f;
  auto tunnel = Start(f, Session());
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  auto& t = **tunnel;
  // With no InterfaceName in the session the default adapter name is used.
  EXPECT_EQ(t.InterfaceName(), "CaldrixTun0");
  EXPECT_TRUE(testing::AdapterExists("CaldrixTun0"));
  {
    std::lock_guard lock(f.engine->mu);
    EXPECT_EQ(f.engine->config, buildWGConfig(Session()));
  }
  // The engine's datagram goes out as a frame and comes back through the bind.
  ASSERT_TRUE(f.device->Send("datagram-1"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(f.engine->mu);
    return !f.engine->received.empty();
  }, 10s));
  EXPECT_EQ(f.engine->received.front(), "datagram-1");
  // Exactly one start record, carrying the adapter name and the assigned address.
  const auto started = f.sink->WithMsg("Trusted connection started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(testing::AttrText(started[0], "trusted_iface"), "CaldrixTun0");
  EXPECT_EQ(testing::AttrText(started[0], "assigned_ip"), "10.8.0.2/24");

  // Close is synchronous: when it returns the done signal is closed, the reason is client_request
  // with no error, the engine has fully closed and the adapter is gone.
  EXPECT_FALSE(t.DoneSignal().IsClosed());
  t.Close();
  EXPECT_TRUE(t.DoneSignal().IsClosed());
  EXPECT_EQ(t.CloseReason().first, "client_request");
  EXPECT_FALSE(t.CloseReason().second);
  EXPECT_TRUE(f.engine->closeFinished);
  EXPECT_FALSE(testing::AdapterExists("CaldrixTun0"));
  // The orderly end of the engine's loop is no transport death.
  EXPECT_EQ(f.sink->Count("Trusted connection transport died, closing"), 0);
}

// A tunnel for an ordinary user: its rule comes with the start and goes
// with the tunnel, however it ends.
TEST_F(VpnTunnelTest, AUsersRuleComesAndGoesWithTheTunnel) {
  // Counts policy rules of both families whose table is slot 3's table; the parse is called with
  // no callback and with exceptions turned off.
  const auto rules = [] {
    int n = 0;
    for (const char* family : {"-4", "-6"}) {
      const auto j = nlohmann::json::parse(testing::RunCommand(std::string("ip -j ") + family + " rule show"), nullptr,
                                           false);
      for (const auto& r : j) n += r.value("table", "") == std::to_string(UserTableForSlot(3));
    }
    return n;
  };
  // Two rounds: one closed by the test, one left to expire after 300 ms; both must remove the
  // rules.
  for (const bool expires : {false, true}) {
    Fixture f;
    VPNSession s = Session(std::chrono::system_clock::now() + (expires ? 300ms : 1h));
    s.InterfaceName = "CaldrixTun3";
    s.Routing = UserRouting{4321, UserTableForSlot(3)};
    auto tunnel = Start(f, s);
    ASSERT_TRUE(tunnel) << tunnel.error().Text();
    EXPECT_EQ(rules(), 2) << "one per family";
    EXPECT_NE(testing::RunCommand("ip route get 10.1.9.9 uid 4321").find("dev CaldrixTun3"), std::string::npos);
    if (!expires) (*tunnel)->Close();
    ASSERT_TRUE((*tunnel)->DoneSignal().WaitFor(10s));
    EXPECT_EQ(rules(), 0) << "expired: " << expires;
  }
}

TEST_F(VpnTunnelTest, PastExpiryStartsThenEndsAsExpiredAndCloseKeepsTheReason) {
  Fixture f;
  // A session already a minute past expiry still starts, then ends at once with reason "expired".
  VPNSession s = Session(std::chrono::system_clock::now() - 1min);
  s.InterfaceName = "CaldrixTun2";
  auto tunnel = Start(f, s);
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  ASSERT_TRUE((*tunnel)->DoneSignal().WaitFor(10s));
  EXPECT_EQ((*tunnel)->CloseReason().first, "expired");
  EXPECT_EQ(f.sink->Count("Trusted connection already expired on start"), 1);
  (*tunnel)->Close();
  // The later Close keeps the first reason and does not close the engine a second time.
  EXPECT_EQ((*tunnel)->CloseReason().first, "expired");
  EXPECT_EQ(f.engine->closes, 1);
  EXPECT_FALSE(testing::AdapterExists("CaldrixTun2"));
}

TEST_F(VpnTunnelTest, ExpiryWhileRunningClosesWithTheTtlRecord) {
  Fixture f;
  // Far enough ahead that a slow start (sanitizers, a busy machine) still
  // meets the watcher before the expiry.
  auto tunnel = Start(f, Session(std::chrono::system_clock::now() + 3s));
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  // The tunnel must still be running half a second in, well before its three-second expiry.
  EXPECT_FALSE((*tunnel)->DoneSignal().WaitFor(500ms)) << "ended before its expiry";
  ASSERT_TRUE((*tunnel)->DoneSignal().WaitFor(20s));
  EXPECT_EQ((*tunnel)->CloseReason().first, "expired");
  EXPECT_EQ(f.sink->Count("Trusted connection TTL expired, closing"), 1);
  EXPECT_EQ(f.sink->Count("Trusted connection already expired on start"), 0);
}

TEST_F(VpnTunnelTest, OwnerLettingGoDuringAnExpiryWaitsForTheTeardown) {
  Fixture f;
  // The slow engine close holds the expiry teardown open for 300 ms.
  f.engine->closeDelay = 300ms;
  auto tunnel = Start(f, Session(std::chrono::system_clock::now() + 1s));
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  // One close means the expiry teardown has entered the engine's Close and is inside its delay.
  ASSERT_TRUE(testing::WaitUntil([&] { return f.engine->closes.load() == 1; }, 20s));
  tunnel->reset();  // the owner's only reference, while the watcher tears down
  // Once the owner has let go nothing of the tunnel is still running: a
  // program that exits next must not race a teardown on another thread.
  EXPECT_TRUE(f.engine->closeFinished.load());
}

TEST_F(VpnTunnelTest, AStreamClosedByTheServerEndsWithTransportErrorAndTheReadError) {
  std::atomic<bool> closeNow{false};
  testing::ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer& peer) {
    while (!closeNow) std::this_thread::sleep_for(5ms);
    peer.Close();
  });
  Fixture f;
  auto tunnel = StartVPNTunnelConn(f.Deps(), Session(), testing::DialConn(server.Address()));
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  // Set only after the start returned, so the server closes a stream the tunnel is already using;
  // with no recovery given, that ends the tunnel.
  closeNow = true;
  ASSERT_TRUE((*tunnel)->DoneSignal().WaitFor(10s));
  const auto [reason, err] = (*tunnel)->CloseReason();
  EXPECT_EQ(reason, "transport_error");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, dial::ErrUnexpectedEOF())) << err->Text();
  EXPECT_EQ(f.sink->Count("Trusted connection transport died, closing"), 1);
  // The teardown runs on a task of its own; it completes.
  EXPECT_TRUE(testing::WaitUntil([&] { return f.engine->closeFinished.load(); }, 10s));
  (*tunnel)->Close();
  EXPECT_EQ((*tunnel)->CloseReason().first, "transport_error");
}

// Dials `address` again as a redial does (no session header).
StreamDialer RedialTo(std::string address) {
  // One client context is made per dialer and shared by every redial through the capture.
  return [address = std::move(address), ctx = dial::MakeVerifyingClientContext()] {
    return dial::DialDownstreamTlsConn(*ctx, 5s, "", address);
  };
}

// Only the window is set; every other redial setting keeps its default.
RedialSettings QuickWindow(std::chrono::seconds window) {
  RedialSettings r;
  r.window = window;
  return r;
}

TEST_F(VpnTunnelTest, ALostStreamIsRedialledAndTheOwnerSeesReconnectingThenBack) {
  std::atomic<int> conns{0};
  std::atomic<bool> cutFirst{false};
  testing::ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer& peer) {
    // The first stream is held open until the test cuts it. Later streams send the frame "back",
    // then block reading one byte, which keeps them open until the tunnel closes.
    if (++conns == 1) {
      while (!cutFirst) std::this_thread::sleep_for(5ms);
      return peer.Close();
    }
    peer.Write(testing::Frame("back"));
    std::string rest;
    peer.ReadExact(rest, 1);
  });
  Fixture f;
  // Declared before the tunnel: the observer must not outlive them.
  std::mutex mu;
  std::vector<LinkStatus> seen;
  auto tunnel = StartVPNTunnelConn(f.Deps(), Session(), testing::DialConn(server.Address()),
                                   StreamRecovery{RedialTo(server.Address()), QuickWindow(60s)});
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  (*tunnel)->WatchLink([&](const LinkStatus& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  });
  cutFirst = true;
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(f.engine->mu);
    return !f.engine->received.empty();
  }, 10s));
  EXPECT_EQ(f.engine->received.front(), "back");
  // reconnects counts streams that were redialled and came back.
  ASSERT_TRUE(testing::WaitUntil([&] { return (*tunnel)->Link().reconnects == 1; }, 10s));
  // The new stream is asked for an answer at once, idle tunnel or not.
  EXPECT_EQ(f.engine->handshakesAsked.load(), 1);
  {
    std::lock_guard lock(mu);
    // Exactly two statuses: reconnecting with zero reconnects, then back with one.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].reconnecting);
    EXPECT_EQ(seen[0].reconnects, 0u);
    EXPECT_FALSE(seen[1].reconnecting);
    EXPECT_EQ(seen[1].reconnects, 1u);
  }
  // The engine, its adapter and its receive loop stayed.
  EXPECT_FALSE((*tunnel)->DoneSignal().IsClosed());
  EXPECT_EQ(f.engine->closes.load(), 0);
  EXPECT_TRUE(testing::AdapterExists("CaldrixTun0"));
  EXPECT_FALSE(f.engine->receiveErr.has_value());
  EXPECT_EQ(f.sink->Count("Trusted connection stream lost, redialling"), 1);
  EXPECT_EQ(f.sink->Count("Trusted connection stream back"), 1);
  EXPECT_EQ(f.sink->Count("Trusted connection transport died, closing"), 0);
  (*tunnel)->Close();
  EXPECT_EQ((*tunnel)->CloseReason().first, "client_request");
}

// After a sleep the engine is asked for a handshake; a stream that stays
// silent is redialled at once, long before the stall rule.
TEST_F(VpnTunnelTest, AfterASleepTheEngineIsAskedAndASilentStreamIsRedialled) {
  std::atomic<int> conns{0};
  std::atomic<bool> done{false};
  // Every stream stays open until done; only the redialled ones send a frame.
  testing::ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer& peer) {
    // The first stream stays open and silent, as one a NAT forgot.
    if (++conns > 1) peer.Write(testing::Frame("back"));
    while (!done) std::this_thread::sleep_for(5ms);
  });
  // Whatever fails below, the server's streams end before the server.
  struct Release {
    // Sets done on every exit from the test, so the server's streams end before the server is
    // destroyed.
    std::atomic<bool>& done;
    ~Release() { done = true; }
  } release{done};
  Fixture f;
  testing::SleepingClocks clocks;
  auto settings = QuickWindow(60s);
  // A 600 s stall rule is far beyond the 45 s jump, so the redial can only come from the jump
  // check.
  settings.stallAfter = 600s;
  // The tunnel reads time from these clocks, so Sleep(45s) makes it see a 45-second jump without
  // waiting.
  settings.clocks = clocks.Source();
  auto tunnel = StartVPNTunnelConn(f.Deps(), Session(), testing::DialConn(server.Address()),
                                   StreamRecovery{RedialTo(server.Address()), settings});
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  clocks.Sleep(45s);
  EXPECT_TRUE(testing::WaitUntil([&] { return (*tunnel)->Link().reconnects == 1; }, 20s));
  // Once to check the old stream, once on the redialled one.
  EXPECT_EQ(f.engine->handshakesAsked.load(), 2);
  // The original stream plus exactly one redial.
  EXPECT_EQ(conns.load(), 2);
  const auto lost = f.sink->WithMsg("Trusted connection stream lost, redialling");
  ASSERT_EQ(lost.size(), 1u);
  const auto why = testing::AttrText(lost.front(), "error");
  // The lost record's error attribute must name the 45-second jump.
  EXPECT_NE(why.find("clock jumped 45 s"), std::string::npos) << why;
  (*tunnel)->Close();
  EXPECT_EQ((*tunnel)->CloseReason().first, "client_request");
}

TEST_F(VpnTunnelTest, RedialsThatKeepFailingEndTheConnectionOnceTheWindowPasses) {
  std::atomic<bool> cut{false};
  testing::ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer& peer) {
    while (!cut) std::this_thread::sleep_for(5ms);
    peer.Close();
  });
  Fixture f;
  // Nobody listens where the redials go.
  const std::string nowhere = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto tunnel = StartVPNTunnelConn(f.Deps(), Session(), testing::DialConn(server.Address()),
                                   StreamRecovery{RedialTo(nowhere), QuickWindow(2s)});
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  cut = true;
  ASSERT_TRUE((*tunnel)->DoneSignal().WaitFor(20s));
  const auto [reason, err] = (*tunnel)->CloseReason();
  EXPECT_EQ(reason, "transport_error");
  ASSERT_TRUE(err);
  // The final error names the two-second window that passed.
  EXPECT_NE(err->Text().find("not back within 2 s"), std::string::npos) << err->Text();
  // Growing waits: 0.25 + 0.5 + 1 s fit in the window, the next one does
  // not (fewer on a slow machine; a fixed wait would make 8, none thousands).
  EXPECT_GE(f.sink->Count("Trusted connection redial failed"), 2);
  EXPECT_LE(f.sink->Count("Trusted connection redial failed"), 3);
  // It never came back, and the link still shows reconnecting when the tunnel ends.
  EXPECT_EQ((*tunnel)->Link().reconnects, 0u);
  EXPECT_TRUE((*tunnel)->Link().reconnecting);
}

TEST_F(VpnTunnelTest, ConcurrentClosesRunTheTeardownOnceAndAllWaitForIt) {
  Fixture f;
  auto tunnel = Start(f, Session());
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  std::vector<std::thread> closers;
  std::atomic<int> sawUnfinished{0};
  const std::vector<std::string> reasons = {"client_request", "expired", "transport_error",
                                            "agent_shutdown"};
  // Eight threads call closeWithReason at once, two for each of the four reasons.
  for (int i = 0; i < 8; ++i) {
    closers.emplace_back([&, i] {
      (*tunnel)->closeWithReason(reasons[i % reasons.size()], std::nullopt);
      // A closer that returns before the engine's teardown has finished is counted here; none may
      // do so.
      if (!f.engine->closeFinished) ++sawUnfinished;
    });
  }
  for (auto& c : closers) c.join();
  EXPECT_EQ(f.engine->closes, 1);
  EXPECT_EQ(sawUnfinished, 0);
  const auto reason = (*tunnel)->CloseReason().first;
  // One of the four reasons wins, and a later Close keeps it.
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), reason), reasons.end());
  (*tunnel)->Close();
  EXPECT_EQ((*tunnel)->CloseReason().first, reason);
}

TEST_F(VpnTunnelTest, FailingStartStepsReturnTheirTextsAndLeaveNoAdapter) {
  struct Case {
    const char* name;
    std::function<void(VPNSession&, EngineLog&)> edit;
    std::string wantPrefix;
    bool engineCreated;
  };
  // Each case breaks one start step; the expected text begins with the failing step, and
  // engineCreated tells whether the failure comes after the engine was built.
  const std::vector<Case> cases = {
      {"engine refuses the configuration",
       [](VPNSession&, EngineLog& e) { e.refuseConfig = Fail("bad key"); },
       "trusted: wg ipc set: bad key", true},
      {"allowed network not a prefix",
       [](VPNSession& s, EngineLog&) { s.AllowedIPs = {"10.1.0.0/16", "bogus"}; },
       "trusted: configure interface CaldrixTun0: parse cidr \"bogus\": no '/'", true},
      {"adapter name the system cannot take",
       [](VPNSession& s, EngineLog&) { s.InterfaceName = "CaldrixTunnelNumberOne"; },
       "trusted: create tun \"CaldrixTunnelNumberOne\": invalid adapter name", false},
      {"a key that would add configuration lines",
       [](VPNSession& s, EngineLog&) { s.ServerPublicKey = std::string(62, 'a') + "\nx"; },
       "trusted: invalid session: public key is not 64 hexadecimal digits", false},
      {"more networks than routes allowed",
       [](VPNSession& s, EngineLog&) { s.AllowedIPs.assign(33, "10.1.0.0/16"); },
       "trusted: invalid session: 33 allowed networks (1 to 32)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    VPNSession s = Session();
    c.edit(s, *f.engine);
    auto conn = testing::DialConn(echo_->Address());
    auto tunnel = StartVPNTunnelConn(f.Deps(), s, conn);
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().Text().rfind(c.wantPrefix, 0), 0u) << tunnel.error().Text();
    // The configuration refusal and the bad network prefix fail after the engine exists; the
    // adapter name and session checks fail before it.
    EXPECT_EQ(f.device != nullptr, c.engineCreated);
    // A created engine is closed exactly once; no close is counted when none was made.
    EXPECT_EQ(f.engine->closes, c.engineCreated ? 1 : 0);
    EXPECT_FALSE(testing::AdapterExists("CaldrixTun0"));
    // Every failure closes the stream it was given.
    std::uint8_t b[1];
    // Whichever step failed, the stream handed in is closed, so reading it gives the net-closed
    // error.
    auto r = conn->ReadSome(b, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), dial::ErrNetClosed()));
  }
}

TEST_F(VpnTunnelTest, TheServiceDialsWithTheSessionHeaderFirst) {
  // This endpoint reads the session header first.
  testing::TlsEchoServer echo(testing::SharedPki());
  const dial::Dialer dialer;
  Fixture f;
  VPNSession s = Session();
  s.ServerAddr = echo.Address();
  s.SessionKey = "item-key-42";
  // StartVPNTunnel dials the session's ServerAddr itself and sends the session header first.
  auto tunnel = StartVPNTunnel(dialer, f.Deps(), s);
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  ASSERT_TRUE(testing::WaitUntil([&] { return echo.Headers().size() == 1; }, 10s));
  // A 512-byte header: the 11 bytes of "item-key-42" followed by 501 zero bytes.
  EXPECT_EQ(echo.Headers()[0], "item-key-42" + std::string(512 - 11, '\0'));
  // The frame after the header reaches the engine, so the header is not mixed into the tunnel's
  // data.
  ASSERT_TRUE(f.device->Send("after the header"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(f.engine->mu);
    return !f.engine->received.empty();
  }, 10s));
  EXPECT_EQ(f.engine->received.front(), "after the header");
  (*tunnel)->Close();

  VPNSession nowhere = Session();
  nowhere.ServerAddr = "127.0.0.1:1";
  auto failed = StartVPNTunnel(dialer, f.Deps(), nowhere);
  ASSERT_FALSE(failed);
  // A failed dial is returned as "trusted: dial downstream: " followed by the dialer's own text
  // naming the address.
  EXPECT_EQ(failed.error().Text().rfind("trusted: dial downstream: tls dial 127.0.0.1:1: ", 0), 0u)
      << failed.error().Text();
}

}  // namespace
}  // namespace caldrix::trusted
