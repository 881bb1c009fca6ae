// What the protocol promises that a working tunnel alone does not show:
// forged messages cost nothing and change nothing, and every timer fires at
// the protocol's own time (the defaults, on a clock the test steps).
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "packets.hpp"
#include "wg/cookie.hpp"
#include "wg/messages.hpp"
#include "wg/noise.hpp"
#include "wire.hpp"

namespace caldrix::wg {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Sent;
using testing::Wire;

constexpr int kSideA = 0;
constexpr int kSideB = 1;

bool OfType(const Sent& s, std::uint32_t type) { return s.type == type; }

// Polls the peer's received-byte count until it reaches `bytes`: what the
// engine counts once it has taken a message in.
bool ReceivedAtLeast(Wire::Node& n, std::uint64_t bytes) {
  for (int i = 0; i < 500; ++i) {
    const auto text = n.dev->IpcGet().value_or("");
    const auto at = text.find("rx_bytes=");
    if (at != std::string::npos && std::stoull(text.substr(at + 9)) >= bytes) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A's first packet carried, and B's confirmation of the session taken in
// by A: from here neither side has a timer running.
void StartSession(Wire& w) {
  ASSERT_TRUE(w.Carry(kSideA, 1));
  ASSERT_TRUE(w.WaitFor(kSideB, kMessageTransport, 1));
  ASSERT_TRUE(ReceivedAtLeast(w.A(), kResponseSize + kTransportMinSize));
}

std::string Endpoint(Wire::Node& n) {
  const auto text = n.dev->IpcGet().value_or("");
  const auto at = text.find("endpoint=");
  return at == std::string::npos ? "" : text.substr(at + 9, text.find('\n', at) - at - 9);
}

TEST(WgGuarantees, HandshakeWithWrongMac1IsDroppedBeforeAnyDh) {
  // An initiation with a damaged mac1 is followed by the genuine one: the
  // engine works through them in order, so once the genuine one is
  // answered the damaged one was dropped, or it would show.
  struct Case {
    const char* name;
    bool under_load;
    std::uint32_t answer;  // to the genuine initiation
    int dh;                // Diffie-Hellman work B may spend in all
  };
  for (const auto& c : {Case{"idle", false, kMessageResponse, 1},
                        // Without mac2 the genuine one only earns a cookie.
                        Case{"under load", true, kMessageCookieReply, 0}}) {
    SCOPED_TRACE(c.name);
    Wire w({}, {.timings = {}, .force_under_load = c.under_load});
    w.Hold(kSideA, [](const Sent& s) { return OfType(s, kMessageInitiation); });
    w.A().tun->Inject(Wire::Packet(1));
    const auto init = w.WaitFor(kSideA, kMessageInitiation, 1);
    ASSERT_TRUE(init);
    for (const std::size_t at : {init_off::kMac1, init_off::kMac1 + 15}) {
      Bytes bad = init->bytes;
      bad[at] ^= 0x40;
      w.Inject(kSideB, bad);
    }
    w.Inject(kSideB, init->bytes);
    ASSERT_TRUE(w.WaitFor(kSideB, c.answer, 1));
    EXPECT_EQ(w.Count(kSideB, c.answer), 1u) << "a damaged initiation was answered";
    EXPECT_EQ(w.Count(kSideB, kMessageResponse) + w.Count(kSideB, kMessageCookieReply), 1u);
    EXPECT_EQ(w.Dh(kSideB), c.dh);
  }
  // The response: A consumes only the genuine one.
  Wire w;
  w.Hold(kSideB, [](const Sent& s) { return OfType(s, kMessageResponse); });
  w.A().tun->Inject(Wire::Packet(1));
  const auto resp = w.WaitFor(kSideB, kMessageResponse, 1);
  ASSERT_TRUE(resp);
  // A changed byte under mac1: the mac no longer holds, nor would the
  // handshake, so the Diffie-Hellman work would show if it were spent.
  Bytes bad = resp->bytes;
  bad[resp_off::kEmpty] ^= 1;
  w.Inject(kSideA, bad);
  w.Inject(kSideA, resp->bytes);
  // A's staged packet leaves once the genuine response is in.
  ASSERT_TRUE(w.WaitFor(kSideA, kMessageTransport, 1));
  EXPECT_EQ(w.Dh(kSideA), 1);
}

// Both places a transport message may be decrypted: by the thread that
// writes to the adapter (TLS) or by the one that received it (UDP).
class WgTransportChecks : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(DecryptedOnReceipt, WgTransportChecks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "ByTheReceiver" : "ByTheWriter";
                         });

TEST_P(WgTransportChecks, ForgedTransportWithFarAheadCounterChangesNothing) {
  Wire w({}, {}, GetParam());
  ASSERT_TRUE(w.Carry(kSideA, 1));
  // A genuine packet held back to arrive late, inside the window.
  const std::size_t before = w.Count(kSideA, kMessageTransport);
  w.Hold(kSideA, [](const Sent& s) { return OfType(s, kMessageTransport); });
  w.A().tun->Inject(Wire::Packet(2));
  const auto late = w.WaitFor(kSideA, kMessageTransport, before + 1);
  ASSERT_TRUE(late);
  w.Hold(kSideA, nullptr);

  // Same session, a counter far beyond anything sent, a tag that cannot hold;
  // from another address, which must not become the peer's endpoint.
  for (const std::uint64_t counter : {std::uint64_t{1} << 20, kRejectAfterMessages - 1}) {
    Bytes forged = late->bytes;
    StoreLe64(forged.data() + data_off::kCounter, counter);
    w.Inject(kSideB, forged, "forger");
  }
  ASSERT_TRUE(w.Carry(kSideA, 3)) << "genuine traffic stopped after a forged counter";
  EXPECT_EQ(Endpoint(w.B()), "A");

  // The window is where it was: the late packet is taken once, its replay not.
  w.Inject(kSideB, late->bytes);
  w.Inject(kSideB, late->bytes);
  const Bytes marker = Wire::Packet(4);
  w.A().tun->Inject(marker);
  std::vector<Bytes> got;
  for (int i = 0; i < 200 && (got.empty() || got.back() != marker); ++i) {
    if (auto p = w.B().tun->Take(50ms)) got.push_back(*p);
  }
  EXPECT_EQ(got, (std::vector<Bytes>{Wire::Packet(2), marker}));
}

// The initiator renews its session REKEY_AFTER_TIME (120 s) after making it
// when it sends, and REJECT_AFTER_TIME - KEEPALIVE - REKEY_TIMEOUT (165 s)
// after when it receives; never before. The responder never renews.
TEST(WgProtocolTimes, InitiatorRenewsAt120SecondsSendingAnd165Receiving) {
  struct Case {
    const char* name;
    int sender;
    Clock::duration renew_at;
  };
  for (const auto& c : {Case{"sending", kSideA, 120s}, Case{"receiving", kSideB, 165s}}) {
    SCOPED_TRACE(c.name);
    Wire w;
    const auto t0 = w.clock().Now();
    StartSession(w);
    w.clock().Advance(c.renew_at - 1ms);
    ASSERT_TRUE(w.Carry(c.sender, 2));
    EXPECT_EQ(w.Count(kSideA, kMessageInitiation), 1u) << "renewed too early";
    w.clock().Advance(1ms);
    ASSERT_TRUE(w.Carry(c.sender, 3));
    const auto renewed = w.WaitFor(kSideA, kMessageInitiation, 2);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->at - t0, c.renew_at);
    EXPECT_EQ(w.Count(kSideB, kMessageInitiation), 0u);
  }
}

// A session is dead REJECT_AFTER_TIME (180 s) after it was made: nothing is
// sent under it, nothing received under it is taken.
TEST_P(WgTransportChecks, SessionIsRejectedAt180Seconds) {
  Wire w({}, {}, GetParam());
  StartSession(w);
  // Initiation timestamps come from the wall clock in coarse steps: the
  // next handshake must not look like a replay of the first.
  const Tai64n first_handshake = Tai64nNow();
  const auto first = w.WaitFor(kSideA, kMessageTransport, 1);
  ASSERT_TRUE(first);
  const std::uint32_t old_index = LoadLe32(first->bytes.data() + data_off::kReceiver);
  // No new session can be made: A's initiations are lost.
  w.Hold(kSideA, [](const Sent& s) { return OfType(s, kMessageInitiation); });
  w.clock().Advance(180s - 1ms);
  // Still good to the last moment, both ways, yet held back from B for now.
  const std::size_t sent = w.Count(kSideA, kMessageTransport);
  w.Hold(kSideA, [](const Sent& s) { return s.type != kMessageResponse; });
  w.A().tun->Inject(Wire::Packet(2));
  const auto last = w.WaitFor(kSideA, kMessageTransport, sent + 1);
  ASSERT_TRUE(last) << "not sent under a session 1 ms short of 180 s";
  EXPECT_EQ(LoadLe32(last->bytes.data() + data_off::kReceiver), old_index);

  w.clock().Advance(1ms);
  w.Inject(kSideB, last->bytes);  // made in time, arriving too late
  w.A().tun->Inject(Wire::Packet(3));
  // The handshake may go through now; the packet goes under the new session.
  while (!Tai64nAfter(Tai64nNow(), first_handshake)) std::this_thread::sleep_for(1ms);
  w.Hold(kSideA, nullptr);
  w.clock().Advance(6s);
  std::optional<Bytes> got;
  for (int i = 0; i < 200 && !got; ++i) got = w.B().tun->Take(50ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Wire::Packet(3)) << "B took a packet under a session 180 s old";
  for (const Sent& s : w.Log()) {
    if (s.from == kSideA && s.type == kMessageTransport && s.at - first->at >= 180s) {
      EXPECT_NE(LoadLe32(s.bytes.data() + data_off::kReceiver), old_index) << "sent under a dead session";
    }
  }
}

// Data received and nothing sent back: a keepalive after KEEPALIVE (10 s).
// Data sent and nothing heard: a new handshake after KEEPALIVE + REKEY_TIMEOUT
// (15 s). An initiation unanswered: again after REKEY_TIMEOUT (5 s) and at
// most 333 ms of jitter, until REKEY_ATTEMPT_TIME (90 s) has passed.
TEST(WgProtocolTimes, KeepaliveRetryAndGiveUpAtTheirTimes) {
  Wire w;
  StartSession(w);
  w.Hold(kSideB, [](const Sent& s) { return OfType(s, kMessageTransport); });
  const auto t0 = w.clock().Now();
  ASSERT_TRUE(w.Carry(kSideA, 2));

  w.clock().Advance(10s - 1ms);
  EXPECT_EQ(w.Count(kSideB, kMessageTransport), 1u) << "keepalive before 10 s";
  w.clock().Advance(1ms);
  const auto keepalive = w.WaitFor(kSideB, kMessageTransport, 2);
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->at - t0, 10s);
  EXPECT_EQ(keepalive->bytes.size(), kTransportMinSize);

  w.clock().Advance(5s - 1ms);
  EXPECT_EQ(w.Count(kSideA, kMessageInitiation), 1u) << "new handshake before 15 s";
  w.Hold(kSideA, [](const Sent& s) { return OfType(s, kMessageInitiation); });
  w.clock().Advance(1ms);
  const auto fresh = w.WaitFor(kSideA, kMessageInitiation, 2);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->at - t0, 15s);

  w.clock().Advance(5s - 1ms);
  EXPECT_EQ(w.Count(kSideA, kMessageInitiation), 2u) << "retry before 5 s";
  w.clock().Advance(334ms);
  ASSERT_TRUE(w.WaitFor(kSideA, kMessageInitiation, 3)) << "no retry within 5 s and the jitter";
  // Retries go on until 90 s after the first attempt, then stop.
  while (w.clock().Now() - fresh->at < 90s + 6s) w.clock().Advance(5334ms);
  const auto log = w.Log();
  Clock::time_point last_retry{};
  std::size_t retries = 0;
  for (const Sent& s : log) {
    if (s.from == kSideA && s.type == kMessageInitiation && s.at > fresh->at) {
      last_retry = s.at;
      ++retries;
    }
  }
  EXPECT_GE(last_retry - fresh->at, 90s - 5334ms);
  EXPECT_LT(last_retry - fresh->at, 90s);
  EXPECT_GE(retries, 16u);
  w.clock().Advance(30s);
  EXPECT_EQ(w.Count(kSideA, kMessageInitiation), retries + 2) << "retries went on past 90 s";
}

}  // namespace
}  // namespace caldrix::wg

namespace caldrix::wg {
namespace {

// A transport message is a 16-byte header, the packet padded with zeros to
// a multiple of 16 (never past the MTU) and a 16-byte tag.
TEST(WgGuarantees, TransportMessagesArePaddedToSixteenWithinTheMtu) {
  Wire w;
  StartSession(w);
  const auto ip4 = testing::ParseIp4;
  for (const std::size_t len : {std::size_t{29}, std::size_t{32}, std::size_t{33}, std::size_t{47},
                                std::size_t{48}, std::size_t{1410}, std::size_t{1420}}) {
    SCOPED_TRACE(len);
    const Bytes packet = testing::Udp(ip4("10.0.0.1"), ip4("10.0.0.2"), 1, 2, testing::Pattern(len - 28, 9));
    const std::size_t sent = w.Count(kSideA, kMessageTransport);
    w.A().tun->Inject(packet);
    const auto msg = w.WaitFor(kSideA, kMessageTransport, sent + 1);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->bytes.size(), 16 + std::min<std::size_t>((len + 15) / 16 * 16, 1420) + 16);
    std::optional<Bytes> got;
    for (int i = 0; i < 100 && got != packet; ++i) got = w.B().tun->Take(50ms);
    EXPECT_EQ(got, packet);
  }
}

// REKEY_AFTER_MESSAGES: the message with that counter is the first to make
// the initiator renew.
TEST(WgProtocolTimes, InitiatorRenewsAtTheMessageLimit) {
  Timings t;
  t.rekey_after_messages = 4;
  Wire w(t);
  StartSession(w);  // counter 0
  // Past the least time between two initiations, so a renewal would show.
  w.clock().Advance(t.rekey_timeout);
  for (unsigned seed = 2; seed <= 4; ++seed) ASSERT_TRUE(w.Carry(kSideA, seed));
  EXPECT_EQ(w.Count(kSideA, kMessageInitiation), 1u) << "renewed before message 4";
  ASSERT_TRUE(w.Carry(kSideA, 5));
  EXPECT_TRUE(w.WaitFor(kSideA, kMessageInitiation, 2));
}

// Initiations from one peer are taken at most once per 50 ms.
TEST(WgGuarantees, InitiationsFromOnePeerAreTakenOncePer50Ms) {
  Wire w;
  Identity a;
  a.private_key = w.A().key;
  a.public_key = PublicKey(a.private_key.bytes);
  const Key b_pub = PublicKey(w.B().key.bytes);
  Tai64n last{};
  // A genuine initiation with a timestamp newer than the last one made,
  // under a sender index of its own (its answer carries it back).
  const auto initiation = [&](std::uint32_t index, bool damaged = false) {
    while (!Tai64nAfter(Tai64nNow(), last)) std::this_thread::sleep_for(1ms);
    last = Tai64nNow();
    HandshakeData hs;
    std::array<std::uint8_t, kInitiationSize> msg;
    EXPECT_TRUE(CreateInitiation(a, b_pub, index, hs, msg));
    if (damaged) msg[init_off::kStatic] ^= 1;
    CookieGenerator macs;
    macs.Init(b_pub);
    macs.AddMacs(msg);
    return Bytes(msg.begin(), msg.end());
  };
  struct Step {
    Clock::duration after;
    bool answered;
  };
  const Step steps[] = {{0ms, true}, {0ms, false}, {49ms, false}, {1ms, true}, {50ms, true}};
  std::set<std::uint32_t> want;
  for (std::uint32_t i = 0; i < std::size(steps); ++i) {
    w.clock().Advance(steps[i].after);
    w.Inject(kSideB, initiation(100 + i));
    // A damaged one behind it, whose Diffie-Hellman work shows that this
    // one was decided before the clock moves on.
    w.Inject(kSideB, initiation(200, true));
    const int dh = 2 * static_cast<int>(i) + 2;
    for (int k = 0; k < 500 && w.Dh(kSideB) < dh; ++k) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(w.Dh(kSideB), dh);
    if (steps[i].answered) want.insert(100 + i);
  }
  const auto answered = [&] {
    std::set<std::uint32_t> got;
    for (const Sent& s : w.Log()) {
      if (s.from == kSideB && s.type == kMessageResponse) got.insert(LoadLe32(s.bytes.data() + resp_off::kReceiver));
    }
    return got;
  };
  ASSERT_TRUE(w.WaitFor(kSideB, kMessageResponse, want.size()));
  EXPECT_EQ(answered(), want);
}

// A persistent keepalive goes out exactly its interval after the last
// message either way.
TEST(WgProtocolTimes, PersistentKeepaliveAtItsInterval) {
  Wire w;
  const auto t0 = w.clock().Now();
  ASSERT_TRUE(w.A().dev->IpcSet("public_key=" + ToHex(PublicKey(w.B().key.bytes)) +
                                "\npersistent_keepalive_interval=25\n"));
  // The keepalive starts the session at once; B confirms it.
  ASSERT_TRUE(w.WaitFor(kSideA, kMessageTransport, 1));
  ASSERT_TRUE(ReceivedAtLeast(w.A(), kResponseSize + kTransportMinSize));
  w.clock().Advance(25s - 1ms);
  EXPECT_EQ(w.Count(kSideA, kMessageTransport), 1u);
  w.clock().Advance(1ms);
  const auto next = w.WaitFor(kSideA, kMessageTransport, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->at - t0, 25s);
  EXPECT_EQ(next->bytes.size(), kTransportMinSize);
}

}  // namespace
}  // namespace caldrix::wg
