#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "packets.hpp"
#include "wire.hpp"
#include "wg/cookie.hpp"
#include "wg/crypto.hpp"
#include "wg/noise.hpp"
#include "wg/messages.hpp"
#include "wg/device_options.hpp"
#include "wg/memory_tun.hpp"
#include "wg/udp_bind.hpp"
#include "wg/uapi.hpp"

namespace caldrix::wg {
namespace {

using namespace std::chrono_literals;
using testing::Ip4;
using testing::ParseIp4;

const Ip4 kA = ParseIp4("10.0.0.1");
const Ip4 kB = ParseIp4("10.0.0.2");

// Timers short enough that retries and rekeys happen within a test.
Timings FastTimings() {
  Timings t;
  t.rekey_timeout = 200ms;
  t.rekey_timeout_jitter = 50ms;
  t.keepalive_timeout = 300ms;
  t.timer_tick = 20ms;
  t.handshake_initiation_rate = 20ms;
  return t;
}

struct Node {
  SecretKey key = NewPrivateKey();
  std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>(1420);
  std::unique_ptr<Device> dev;
  int port = 0;
  std::string host;  // how peers reach this node, without the port

  explicit Node(DeviceOptions options = {.timings = FastTimings()}, const std::string& bind_host = "127.0.0.1") {
    host = bind_host.find(':') != std::string::npos ? "[" + bind_host + "]" : bind_host;
    auto d = CreateDevice(tun, std::make_shared<UdpBind>(bind_host), log::Logger(), std::move(options));
    EXPECT_TRUE(d);
    dev = std::move(*d);
    EXPECT_TRUE(dev->IpcSet("private_key=" + ToHex(key.bytes) + "\n"));
    EXPECT_TRUE(dev->Up());
    port = std::stoi(Field("listen_port"));
  }
  ~Node() { dev->Close(); }

  std::string Pub() const { return ToHex(PublicKey(key.bytes)); }
  std::string Get() { return dev->IpcGet().value_or(""); }
  std::string Field(const std::string& name) {
    const auto text = Get();
    const auto at = text.find("\n" + name + "=");
    const auto start = text.rfind(name + "=", 0) == 0 ? 0 : at == std::string::npos ? std::string::npos : at + 1;
    if (start == std::string::npos) return "";
    const auto value = start + name.size() + 1;
    return text.substr(value, text.find('\n', value) - value);
  }
  // Adds `other` as our peer; with its endpoint when `dial` is set.
  void Know(const Node& other, const std::string& allowed, bool dial, int keepalive = 0) {
    std::string cfg = "public_key=" + other.Pub() + "\nallowed_ip=" + allowed + "\n";
    if (dial) cfg += "endpoint=" + other.host + ":" + std::to_string(other.port) + "\n";
    if (keepalive) cfg += "persistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
    ASSERT_TRUE(dev->IpcSet(cfg));
  }
};

std::vector<std::uint8_t> Datagram(const Ip4& src, const Ip4& dst, unsigned seed, std::size_t size = 200) {
  return testing::Udp(src, dst, 4000, 5000, testing::Pattern(size, seed));
}

// Waits for `want` to come out of `tun`, skipping other packets.
bool Arrives(MemoryTun& tun, const std::vector<std::uint8_t>& want, std::chrono::milliseconds timeout = 3s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto p = tun.Take(50ms);
    if (p && *p == want) return true;
  }
  return false;
}

// Sends until one arrives: the first packets wait for the handshake.
bool Exchange(Node& from, Node& to, const Ip4& src, const Ip4& dst, unsigned seed) {
  const auto packet = Datagram(src, dst, seed);
  for (int i = 0; i < 20; ++i) {
    from.tun->Inject(packet);
    if (Arrives(*to.tun, packet, 500ms)) return true;
  }
  return false;
}

TEST(WgDevice, HandshakeInBothRolesCarriesDataBothWays) {
  struct Case {
    const char* name;
    bool a_dials;
    bool b_dials;
  };
  for (const auto& c : {Case{"A initiates", true, false}, Case{"B initiates", false, true}, Case{"both may", true, true}}) {
    SCOPED_TRACE(c.name);
    Node a, b;
    a.Know(b, "10.0.0.2/32", c.a_dials);
    b.Know(a, "10.0.0.1/32", c.b_dials);
    Node& first = c.a_dials ? a : b;
    Node& second = c.a_dials ? b : a;
    const Ip4& first_ip = c.a_dials ? kA : kB;
    const Ip4& second_ip = c.a_dials ? kB : kA;
    ASSERT_TRUE(Exchange(first, second, first_ip, second_ip, 1));
    // The answering side now knows where the other is and can reply.
    ASSERT_TRUE(Exchange(second, first, second_ip, first_ip, 2));
    for (unsigned i = 0; i < 50; ++i) {
      const auto p = Datagram(first_ip, second_ip, 10 + i, 1 + i * 27);
      first.tun->Inject(p);
      ASSERT_TRUE(Arrives(*second.tun, p)) << "packet " << i;
    }
    EXPECT_NE(a.Field("last_handshake_time_sec"), "0");
    EXPECT_NE(b.Field("last_handshake_time_sec"), "0");
    EXPECT_NE(a.Field("rx_bytes"), "0");
    EXPECT_NE(b.Field("tx_bytes"), "0");
  }
}

TEST(WgDevice, CryptokeyRoutingDropsBothWays) {
  Node a, b;
  a.Know(b, "10.0.0.2/32", true);
  b.Know(a, "10.0.0.1/32", false);
  ASSERT_TRUE(Exchange(a, b, kA, kB, 1));
  // Copies Exchange repeated while the handshake ran may still be on their way.
  while (b.tun->Take(300ms)) {
  }
  const auto tx_before = a.Field("tx_bytes");

  // Outgoing to a network outside the peer's list: never encrypted or sent.
  a.tun->Inject(Datagram(kA, ParseIp4("10.0.0.3"), 2));
  // Incoming whose inner source the receiver does not allow for that peer.
  const auto spoofed = Datagram(ParseIp4("10.0.0.77"), kB, 3);
  a.Know(b, "10.0.0.2/32", true);
  a.tun->Inject(spoofed);
  const auto after = Datagram(kA, kB, 4);
  a.tun->Inject(after);
  // Packets keep their order, so once the later one is here the others were dropped.
  std::vector<std::vector<std::uint8_t>> seen;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    auto p = b.tun->Take(50ms);
    if (!p) continue;
    seen.push_back(*p);
    if (*p == after) break;
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), after);
  EXPECT_EQ(seen.size(), 1u) << "a filtered packet reached the interface";
  // Only the spoofed and the later packet were sent (2 × (16 + 240 + 16) bytes); the first never left.
  // The sender counts after its send returns, which may be after the arrival.
  const auto sent = [&] { return std::stoull(a.Field("tx_bytes")) - std::stoull(tx_before); };
  for (int i = 0; i < 50 && sent() < 2u * (16 + 240 + 16); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sent(), 2u * (16 + 240 + 16));
}

TEST(WgDevice, ConfigurationIsAppliedWholeOrNotAtAll) {
  Node a;
  const std::string peer_key(64, 'c');
  ASSERT_TRUE(a.dev->IpcSet("fwmark=0\npublic_key=" + peer_key +
                            "\nendpoint=127.0.0.1:9\npersistent_keepalive_interval=0\n"
                            "allowed_ip=10.5.0.0/16\nallowed_ip=fd00::1/128\n"));
  const std::string before = a.Get();
  EXPECT_NE(before.find("private_key=" + ToHex(a.key.bytes) + "\n"), std::string::npos);
  EXPECT_NE(before.find("public_key=" + peer_key + "\n"), std::string::npos);
  EXPECT_NE(before.find("endpoint=127.0.0.1:9\n"), std::string::npos);
  EXPECT_NE(before.find("allowed_ip=10.5.0.0/16\n"), std::string::npos);
  EXPECT_NE(before.find("allowed_ip=fd00::1/128\n"), std::string::npos);
  EXPECT_NE(before.find("persistent_keepalive_interval=0\n"), std::string::npos);
  EXPECT_NE(before.find("rx_bytes=0\n"), std::string::npos);
  EXPECT_TRUE(before.ends_with("errno=0\n"));

  const std::string other(64, 'd');
  const std::vector<std::string> refused = {
      // A valid change first, then a bad line: nothing may be applied.
      "public_key=" + other + "\nallowed_ip=10.6.0.0/16\nbogus_key=1\n",
      "public_key=" + peer_key + "\nreplace_allowed_ips=true\nallowed_ip=10.7.0.0/16\npreshared_key=12\n",
      "private_key=" + std::string(64, 'g') + "\n",
      "public_key=" + peer_key + "\nendpoint=not-an-endpoint\n",
      "public_key=" + peer_key + "\nremove=true\nlisten_port=x\n",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(a.dev->IpcSet(text)) << text;
    EXPECT_EQ(a.Get(), before) << text;
  }

  ASSERT_TRUE(a.dev->IpcSet("public_key=" + peer_key + "\nreplace_allowed_ips=true\nallowed_ip=10.8.0.0/24\n"));
  auto now = a.Get();
  EXPECT_EQ(now.find("10.5.0.0/16"), std::string::npos);
  EXPECT_NE(now.find("allowed_ip=10.8.0.0/24\n"), std::string::npos);
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + other + "\nupdate_only=true\nallowed_ip=10.9.0.0/24\n"));
  EXPECT_EQ(a.Get().find(other), std::string::npos) << "update_only must not create a peer";
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + peer_key + "\nremove=true\n"));
  EXPECT_EQ(a.Get().find("public_key="), std::string::npos);
}

TEST(WgDevice, HandshakeUnderLoadGoesThroughTheCookie) {
  struct Case {
    const char* name;
    DeviceOptions options;
  };
  // Load set by hand, and load detected from the waiting handshakes.
  for (const auto& c : {Case{"forced", {.timings = FastTimings(), .force_under_load = true}},
                        Case{"detected", {.timings = FastTimings(), .handshake_load_threshold = 1}}}) {
    SCOPED_TRACE(c.name);
    Node a;
    Node b(c.options);
    a.Know(b, "10.0.0.2/32", true);
    b.Know(a, "10.0.0.1/32", false);
    // The first initiation is answered with a cookie only, so the session
    // cannot exist before the retry, which carries mac2 and completes.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Exchange(a, b, kA, kB, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, FastTimings().rekey_timeout);
    ASSERT_TRUE(Exchange(b, a, kB, kA, 2));
  }
}

TEST(WgDevice, SessionsRotateAfterTheirMessageAndTimeLimits) {
  struct Case {
    const char* name;
    Timings timings;
  };
  Timings by_messages = FastTimings();
  by_messages.rekey_after_messages = 30;
  Timings by_time = FastTimings();
  by_time.rekey_after_time = 400ms;
  by_time.reject_after_time = 1500ms;
  by_time.rekey_timeout = 100ms;
  by_time.keepalive_timeout = 200ms;
  for (const auto& c : {Case{"messages", by_messages}, Case{"time", by_time}}) {
    SCOPED_TRACE(c.name);
    Node a({.timings = c.timings});
    Node b({.timings = c.timings});
    a.Know(b, "10.0.0.2/32", true);
    b.Know(a, "10.0.0.1/32", false);
    ASSERT_TRUE(Exchange(a, b, kA, kB, 1));
    const auto first = a.Field("last_handshake_time_nsec") + a.Field("last_handshake_time_sec");
    // Traffic past both limits keeps flowing across new sessions.
    std::set<std::string> handshakes = {first};
    for (unsigned i = 0; i < 120; ++i) {
      const auto p = Datagram(kA, kB, 100 + i);
      a.tun->Inject(p);
      ASSERT_TRUE(Arrives(*b.tun, p)) << "packet " << i;
      std::this_thread::sleep_for(20ms);
      handshakes.insert(a.Field("last_handshake_time_nsec") + a.Field("last_handshake_time_sec"));
    }
    EXPECT_GE(handshakes.size(), 3u) << "sessions were not renewed";
  }
}

}  // namespace
}  // namespace caldrix::wg

namespace caldrix::wg {
namespace {

std::uint64_t TxBytes(Node& n) { return std::stoull(n.Field("tx_bytes")); }

// Polls A's sent-byte count until it reaches `bytes`: the first message of
// an exchange leaves from the engine's own threads, not on a timer.
bool SentAtLeast(Node& n, std::uint64_t bytes) {
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    if (TxBytes(n) >= bytes) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A node whose timers run on a clock the test steps; its timer thread looks
// at that clock often, so a step is over soon.
DeviceOptions OnClock(testing::FakeClock& clock, Timings t = FastTimings()) {
  t.timer_tick = 2ms;
  return {.timings = t,
          .clock = [&clock] { return clock.Now(); },
          .on_timer_tick = [&clock](Clock::time_point at) { clock.Ticked(0, at); }};
}

void AdvanceInSteps(testing::FakeClock& clock, std::chrono::milliseconds total) {
  for (auto done = 0ms; done < total; done += 50ms) clock.Advance(50ms);
}

TEST(WgDeviceTimers, RetriesGiveUpKeepalivesFollowData) {
  // A peer that never answers: initiations repeat every rekey timeout, then stop.
  {
    Timings t = FastTimings();
    t.rekey_attempt_time = 1000ms;
    testing::FakeClock clock(1);
    Node a(OnClock(clock, t));
    Node silent;  // does not know A, so drops its initiations
    a.Know(silent, "10.0.0.2/32", true);
    a.tun->Inject(Datagram(kA, kB, 1));
    ASSERT_TRUE(SentAtLeast(a, kInitiationSize));
    AdvanceInSteps(clock, 1600ms);
    const auto sent = TxBytes(a);
    EXPECT_EQ(sent % kInitiationSize, 0u) << "only initiations may leave";
    EXPECT_GE(sent / kInitiationSize, 3u);
    EXPECT_LE(sent / kInitiationSize, 7u);
    AdvanceInSteps(clock, 800ms);
    EXPECT_EQ(TxBytes(a), sent) << "retries must stop after the attempt time";
  }
  // Data received and nothing to send back: exactly one keepalive answers it.
  {
    Node a, b;
    a.Know(b, "10.0.0.2/32", true);
    b.Know(a, "10.0.0.1/32", false);
    ASSERT_TRUE(Exchange(a, b, kA, kB, 1));
    std::this_thread::sleep_for(FastTimings().keepalive_timeout * 3);
    EXPECT_EQ(TxBytes(b), kResponseSize + kTransportMinSize);
  }
  // A persistent keepalive keeps an idle session's path open.
  {
    testing::FakeClock clock(1);
    Node a(OnClock(clock)), b;
    b.Know(a, "10.0.0.1/32", false);  // first, so A's very first initiation is answered
    a.Know(b, "10.0.0.2/32", true, /*keepalive=*/1);
    ASSERT_TRUE(SentAtLeast(a, kInitiationSize + kTransportMinSize));
    const auto start = TxBytes(a);
    EXPECT_EQ(start, kInitiationSize + kTransportMinSize) << "the keepalive starts the session at once";
    AdvanceInSteps(clock, 2300ms);
    EXPECT_EQ(TxBytes(a) - start, 2 * kTransportMinSize);
  }
}

// Asked for a handshake (the path's liveness is in question), the engine
// sends one at once, even on a clock that says the last one just left, the
// peer answers it and the session carries on.
TEST(WgDeviceTimers, HandshakeNowGoesAtOnceAndIsAnswered) {
  testing::FakeClock aClock(1);
  testing::FakeClock bClock(1);
  Node a(OnClock(aClock)), b(OnClock(bClock));
  a.Know(b, "10.0.0.2/32", true);
  b.Know(a, "10.0.0.1/32", false);
  ASSERT_TRUE(Exchange(a, b, kA, kB, 1));
  // Past the peer's flood limit only; our clock stands still. The peer
  // also wants a later wall-clock stamp (16 ms steps), which no clock of
  // the engine's stands in for.
  bClock.Advance(FastTimings().handshake_initiation_rate * 2);
  std::this_thread::sleep_for(40ms);
  const auto aSent = TxBytes(a);
  const auto bSent = TxBytes(b);
  a.dev->HandshakeNow();
  EXPECT_TRUE(SentAtLeast(a, aSent + kInitiationSize));
  EXPECT_TRUE(SentAtLeast(b, bSent + kResponseSize)) << "the peer answers";
  EXPECT_TRUE(Exchange(a, b, kA, kB, 2));
}

}  // namespace
}  // namespace caldrix::wg

namespace caldrix::wg {
namespace {

// A loopback UDP socket; its port stays taken while it is open.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  HeldPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

TEST(WgDevice, ListenPortMovesWhileUp) {
  Node a, b;
  const int old_port = b.port;
  {
    HeldPort taken;
    EXPECT_FALSE(b.dev->IpcSet("listen_port=" + std::to_string(taken.port) + "\n"));
    EXPECT_EQ(std::stoi(b.Field("listen_port")), old_port);
  }
  int free_port;
  {
    HeldPort probe;
    free_port = probe.port;
  }
  ASSERT_TRUE(b.dev->IpcSet("listen_port=" + std::to_string(free_port) + "\n"));
  b.port = std::stoi(b.Field("listen_port"));
  EXPECT_EQ(b.port, free_port);
  a.Know(b, "10.0.0.2/32", true);
  b.Know(a, "10.0.0.1/32", false);
  EXPECT_TRUE(Exchange(a, b, kA, kB, 1)) << "the device must receive on its new port";
}

}  // namespace
}  // namespace caldrix::wg

namespace caldrix::wg {
namespace {

class CapturingSink : public log::Sink {
 public:
  void Write(const log::Record& record) override {
    std::lock_guard lock(mu_);
    text_ += log::FormatText(record) + "\n";
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(WgDevice, KeysNeverReachTheLog) {
  auto sink = std::make_shared<CapturingSink>();
  const log::Logger logger({sink}, log::Level::Debug);
  Node b;
  const SecretKey key = NewPrivateKey();
  const std::string psk(64, '7');
  auto tun = std::make_shared<MemoryTun>(1420);
  auto dev = Device::Create(tun, std::make_shared<UdpBind>("127.0.0.1"), logger);
  ASSERT_TRUE(dev);
  const std::string peer = "public_key=" + b.Pub() + "\npreshared_key=" + psk + "\n";
  // Refused texts carrying keys, then a working session with every path logged.
  EXPECT_FALSE((*dev)->IpcSet("private_key=" + ToHex(key.bytes) + "\nbogus=1\n"));
  EXPECT_FALSE((*dev)->IpcSet("private_key=" + ToHex(key.bytes).substr(1) + "\n"));
  ASSERT_TRUE((*dev)->IpcSet("private_key=" + ToHex(key.bytes) + "\n" + peer + "allowed_ip=10.0.0.2/32\n" +
                             "endpoint=127.0.0.1:" + std::to_string(b.port) + "\n"));
  ASSERT_TRUE((*dev)->Up());
  ASSERT_TRUE(b.dev->IpcSet("public_key=" + ToHex(PublicKey(key.bytes)) + "\npreshared_key=" + psk +
                            "\nallowed_ip=10.0.0.1/32\n"));
  const auto packet = Datagram(kA, kB, 1);
  bool arrived = false;
  for (int i = 0; i < 20 && !arrived; ++i) {
    tun->Inject(packet);
    arrived = Arrives(*b.tun, packet, 300ms);
  }
  ASSERT_TRUE(arrived);
  (*dev)->Close();
  const std::string logged = sink->Text();
  EXPECT_NE(logged.find("handshake"), std::string::npos) << "the engine logged nothing to check";
  EXPECT_NE(logged.find("wg=verbose"), std::string::npos) << logged;
  for (const std::string& secret : {ToHex(key.bytes), ToHex(key.bytes).substr(1), psk}) {
    EXPECT_EQ(logged.find(secret.substr(0, 32)), std::string::npos) << "a key reached the log";
  }
}

}  // namespace
}  // namespace caldrix::wg

namespace caldrix::wg {
namespace {

// A bind whose receive function blocks until Close, counting both.
class CountingBind final : public Bind {
 public:
  Result<OpenResult> Open(std::uint16_t) override {
    std::lock_guard lock(mu_);
    ++opens;
    closed_ = false;
    OpenResult r;
    r.receivers.push_back([this](std::span<std::span<std::uint8_t>>, std::span<std::size_t>,
                                 std::span<EndpointPtr>) -> Result<std::size_t> {
      std::unique_lock wait_lock(mu_);
      cv_.wait(wait_lock, [&] { return closed_; });
      return Fail("closed");
    });
    return r;
  }
  Status Close() override {
    {
      std::lock_guard lock(mu_);
      ++closes;
      closed_ = true;
    }
    cv_.notify_all();
    return Ok();
  }
  Status Send(std::span<const std::span<const std::uint8_t>>, const EndpointPtr&) override { return Ok(); }
  Result<EndpointPtr> ParseEndpoint(std::string_view) override { return Fail("no endpoints"); }
  int BatchSize() const override { return 1; }
  Status SetMark(std::uint32_t) override { return Ok(); }

  int opens = 0;
  int closes = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(WgDevice, CloseStopsEverythingOnceAndIsFinal) {
  struct Case {
    const char* name;
    bool up;
    bool traffic;
  };
  for (const auto& c : {Case{"never up", false, false}, Case{"up, idle", true, false}, Case{"up, busy", true, true}}) {
    SCOPED_TRACE(c.name);
    auto bind = std::make_shared<CountingBind>();
    auto tun = std::make_shared<MemoryTun>(1420);
    auto dev = Device::Create(tun, bind, log::Logger());
    ASSERT_TRUE(dev);
    ASSERT_TRUE((*dev)->IpcSet("private_key=" + ToHex(NewPrivateKey().bytes) + "\npublic_key=" +
                               ToHex(PublicKey(NewPrivateKey().bytes)) + "\nallowed_ip=10.0.0.0/8\n"));
    if (c.up) {
      ASSERT_TRUE((*dev)->Up());
    }
    if (c.traffic) {
      for (unsigned i = 0; i < 200; ++i) tun->Inject(Datagram(kA, kB, i));
    }
    (*dev)->Close();  // returns only once every thread has ended
    (*dev)->Close();
    EXPECT_EQ(bind->closes, 1);
    EXPECT_FALSE(tun->Inject(Datagram(kA, kB, 1))) << "the TUN device was not closed";
    EXPECT_FALSE((*dev)->Up());
    EXPECT_FALSE((*dev)->IpcSet("listen_port=1\n"));
    EXPECT_EQ(bind->opens, c.up ? 1 : 0);
  }
}

}  // namespace
}  // namespace caldrix::wg

namespace caldrix::wg {
namespace {

TEST(WgUdpBind, ParsesEndpointsOfBothFamilies) {
  UdpBind bind;
  struct Case {
    const char* text;
    const char* shown;  // nullptr when refused
    const char* ip;
  };
  const Case cases[] = {
      {"127.0.0.1:51820", "127.0.0.1:51820", "127.0.0.1"},
      {"[::1]:9", "[::1]:9", "::1"},
      {"[fd00::5]:65535", "[fd00::5]:65535", "fd00::5"},
      {"0.0.0.0:51820", "0.0.0.0:51820", "0.0.0.0"},
      {"127.0.0.1", nullptr, nullptr},
      {"127.0.0.1:65536", nullptr, nullptr},
      {"::1:9", nullptr, nullptr},
      {"[::1]:", nullptr, nullptr},
      {"example.com:80", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto ep = bind.ParseEndpoint(c.text);
    if (!c.shown) {
      EXPECT_FALSE(ep) << c.text;
      continue;
    }
    ASSERT_TRUE(ep) << c.text;
    EXPECT_EQ((*ep)->DstToString(), c.shown);
    EXPECT_EQ((*ep)->DstIP(), c.ip);
  }
}

struct BatchCase {
  const char* name;
  std::vector<std::size_t> sizes;
};

// Batches whose runs of equal datagrams leave as segmented sends.
std::vector<BatchCase> BatchCases() {
  const auto sizes = [](std::initializer_list<std::pair<std::size_t, std::size_t>> runs) {
    std::vector<std::size_t> out;
    for (auto [count, size] : runs) out.insert(out.end(), count, size);
    return out;
  };
  return {
      {"equal with a shorter last", sizes({{10, 1452}, {1, 100}})},
      {"mixed", {100, 1452, 1452, 200, 1452, 50, 50, 1452}},
      {"longer after shorter", {200, 1452, 1452, 60}},
      {"more than one batch", sizes({{70, 1452}})},
      {"runs bounded by bytes", sizes({{3, 30000}, {2, 100}})},
      {"one", {1}},
  };
}

// Sends the case's datagrams in one call; what was sent.
std::vector<std::vector<std::uint8_t>> SendBatch(UdpBind& bind, const EndpointPtr& ep, const BatchCase& c,
                                                 unsigned& seed) {
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::span<const std::uint8_t>> views;
  for (std::size_t n : c.sizes) sent.push_back(testing::Pattern(n, seed++));
  for (const auto& d : sent) views.emplace_back(d);
  EXPECT_TRUE(bind.Send(views, ep));
  return sent;
}

// Runs of equal datagrams leave as one segmented send; whatever the batch,
// the far end must see the same datagrams, whole and in order.
TEST(WgUdpBind, BatchesArriveAsTheSameDatagramsInOrder) {
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  const int buf = 8 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  timeval tv{2, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  UdpBind bind("127.0.0.1");
  ASSERT_TRUE(bind.Open(0));
  auto ep = bind.ParseEndpoint("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(ep);
  unsigned seed = 1;
  for (const auto& c : BatchCases()) {
    SCOPED_TRACE(c.name);
    const auto sent = SendBatch(bind, *ep, c, seed);
    std::vector<std::uint8_t> got(65536);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const ssize_t n = ::recv(rx, got.data(), got.size(), 0);
      ASSERT_GE(n, 0) << "datagram " << i << " never came";
      ASSERT_EQ(static_cast<std::size_t>(n), sent[i].size()) << "datagram " << i;
      EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), got.begin())) << "datagram " << i;
    }
  }
  ::close(rx);
}

// The receiving bind lets the kernel merge runs from one sender; its
// receive function must still hand out each datagram alone, in order, with
// its sender, also when a call has room for fewer than a run holds, and
// every view of a call intact until the next.
TEST(WgUdpBind, MergedRunsAreHandedOutOneDatagramPerBuffer) {
  UdpBind far("127.0.0.1");
  auto opened = far.Open(0);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->viewers.size(), 1u);
  const ViewFunc receive = opened->viewers.front();
  UdpBind near("127.0.0.1");
  auto near_opened = near.Open(0);
  ASSERT_TRUE(near_opened);
  auto ep = near.ParseEndpoint("127.0.0.1:" + std::to_string(opened->port));
  ASSERT_TRUE(ep);
  // A lost datagram must fail the test, not hang it.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) (void)far.Close();
  });
  constexpr std::size_t kRoom = 3;
  std::vector<std::span<const std::uint8_t>> views(kRoom);
  std::vector<EndpointPtr> eps(kRoom);
  unsigned seed = 1;
  for (const auto& c : BatchCases()) {
    SCOPED_TRACE(c.name);
    const auto sent = SendBatch(near, *ep, c, seed);
    std::size_t i = 0;
    while (i < sent.size()) {
      auto n = receive(views, eps);
      ASSERT_TRUE(n) << "datagram " << i << " never came: " << n.error().Text();
      ASSERT_GE(*n, 1u);
      ASSERT_LE(*n, kRoom);
      for (std::size_t k = 0; k < *n && i < sent.size(); ++k, ++i) {
        ASSERT_EQ(views[k].size(), sent[i].size()) << "datagram " << i;
        EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), views[k].begin())) << "datagram " << i;
        EXPECT_EQ(eps[k]->DstToString(), "127.0.0.1:" + std::to_string(near_opened->port));
      }
    }
  }
  done = true;
  watchdog.join();
}

// An empty datagram brings nothing to hand out, so the receiver asks the
// kernel again; the run that comes next must still be cut apart.
TEST(WgUdpBind, ARunAfterAnEmptyDatagramIsStillCutApart) {
  UdpBind far("127.0.0.1");
  auto opened = far.Open(0);
  ASSERT_TRUE(opened);
  const ViewFunc receive = opened->viewers.front();
  UdpBind near("127.0.0.1");
  ASSERT_TRUE(near.Open(0));
  auto ep = near.ParseEndpoint("127.0.0.1:" + std::to_string(opened->port));
  ASSERT_TRUE(ep);
  constexpr std::size_t kRun = 10;
  std::vector<std::size_t> got_sizes;  // the reader's until it is joined
  std::atomic<std::size_t> count{0};
  std::thread reader([&] {
    std::vector<std::span<const std::uint8_t>> views(kRun);
    std::vector<EndpointPtr> eps(kRun);
    while (got_sizes.size() < kRun) {
      auto n = receive(views, eps);
      if (!n) return;
      for (std::size_t k = 0; k < *n; ++k) got_sizes.push_back(views[k].size());
      count = got_sizes.size();
    }
  });
  const std::span<const std::uint8_t> empty[] = {{}};
  ASSERT_TRUE(near.Send(empty, *ep));
  // The reader takes the empty datagram alone and waits again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  unsigned seed = 7;
  (void)SendBatch(near, *ep, BatchCase{"run", std::vector<std::size_t>(kRun, 1452)}, seed);
  for (int i = 0; i < 50 && count < kRun; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)far.Close();  // releases a reader still waiting
  reader.join();
  EXPECT_EQ(got_sizes, std::vector<std::size_t>(kRun, 1452));
}

TEST(WgUdpBind, EnginesTalkOverIpv6) {
  Node a({.timings = FastTimings()}, "::1");
  Node b({.timings = FastTimings()}, "::1");
  a.Know(b, "10.0.0.2/32", true);
  b.Know(a, "10.0.0.1/32", false);
  ASSERT_TRUE(Exchange(a, b, kA, kB, 1));
  ASSERT_TRUE(Exchange(b, a, kB, kA, 2));
  EXPECT_NE(b.Get().find("endpoint=[::1]:" + std::to_string(a.port) + "\n"), std::string::npos)
      << "the answering side learns the initiator's address";
}

}  // namespace
}  // namespace caldrix::wg

namespace caldrix::wg {
namespace {

// A peer made of bare protocol functions on a loopback socket.
struct RawPeer {
  Identity id;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  RawPeer() {
    id.private_key = NewPrivateKey();
    id.public_key = PublicKey(id.private_key.bytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 400'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { ::close(fd); }
  std::array<std::uint8_t, kInitiationSize> Initiation(const Key& responder) {
    HandshakeData hs;
    std::array<std::uint8_t, kInitiationSize> msg;
    EXPECT_TRUE(CreateInitiation(id, responder, 1234, hs, msg));
    CookieGenerator gen;
    gen.Init(responder);
    gen.AddMacs(msg);
    return msg;
  }
  void SendTo(int port, std::span<const std::uint8_t> msg) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The type of the next datagram, or 0 when none came.
  std::uint32_t NextType() {
    std::array<std::uint8_t, 256> buf;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    return n >= 4 ? LoadLe32(buf.data()) : 0;
  }
};

TEST(WgDevice, ReplayedOrUnauthenticatedInitiationsGetNoAnswer) {
  Node b;
  RawPeer x;
  ASSERT_TRUE(b.dev->IpcSet("public_key=" + ToHex(x.id.public_key) + "\nallowed_ip=10.0.0.9/32\n"));
  const Key b_pub = PublicKey(b.key.bytes);

  const auto first = x.Initiation(b_pub);
  x.SendTo(b.port, first);
  EXPECT_EQ(x.NextType(), kMessageResponse);
  x.SendTo(b.port, first);
  EXPECT_EQ(x.NextType(), 0u) << "a replayed initiation was answered";

  // Timestamps move in steps of about 16 ms; a later one is new again.
  std::this_thread::sleep_for(60ms);
  x.SendTo(b.port, x.Initiation(b_pub));
  EXPECT_EQ(x.NextType(), kMessageResponse);

  auto bad_mac = x.Initiation(b_pub);
  bad_mac[kInitiationSize - 20] ^= 1;  // inside mac1
  std::this_thread::sleep_for(60ms);
  x.SendTo(b.port, bad_mac);
  EXPECT_EQ(x.NextType(), 0u) << "an initiation with a wrong mac1 was answered";
}

}  // namespace
}  // namespace caldrix::wg

namespace caldrix::wg {
namespace {

TEST(WgDevice, SeveralPeersEachGetTheirOwnNetworks) {
  Node hub, b, c;
  const Ip4 kC = ParseIp4("10.0.1.7");
  hub.Know(b, "10.0.0.0/24", true);
  hub.Know(c, "10.0.1.0/24", true);
  b.Know(hub, "10.0.0.1/32", false);
  c.Know(hub, "10.0.0.1/32", false);
  ASSERT_TRUE(Exchange(hub, b, kA, kB, 1));
  ASSERT_TRUE(Exchange(hub, c, kA, kC, 2));
  ASSERT_TRUE(Exchange(c, hub, kC, kA, 3));
  ASSERT_TRUE(Exchange(b, hub, kB, kA, 4));
  // A packet for C's network never reaches B, and the other way round.
  const auto for_c = Datagram(kA, ParseIp4("10.0.1.8"), 5);
  hub.tun->Inject(for_c);
  EXPECT_TRUE(Arrives(*c.tun, for_c));
  EXPECT_FALSE(b.tun->Take(200ms).has_value());
  // B may not speak for C's network.
  const auto spoof = Datagram(kC, kA, 6);
  ASSERT_TRUE(b.dev->IpcSet("public_key=" + hub.Pub() + "\nallowed_ip=10.0.1.0/24\n"));  // B routes C's net to the hub
  b.tun->Inject(spoof);
  const auto later = Datagram(kB, kA, 8);
  b.tun->Inject(later);
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    auto p = hub.tun->Take(50ms);
    if (!p) continue;
    ASSERT_NE(*p, spoof) << "the hub took a packet from B with C's source";
    if (*p == later) return;
  }
  ADD_FAILURE() << "B's own packet did not arrive";
}

}  // namespace
}  // namespace caldrix::wg
