/*
 * Tests the handshake pieces end to end. Fresh identities run full initiation and response
 * exchanges through the Noise functions, and the tests check that both sides derive mirrored
 * session keys and refuse wrong keys or flipped bytes. Timestamp tests use a helper that adds one
 * second to a TAI64N value, and check that the comparison orders values as numbers. A cookie
 * generator and checker set up with the same responder key are taken through mac1, the cookie
 * reply and mac2. A rate limiter replays a timeline of requests from two sources.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "wg/cookie.hpp"
#include "wg/noise.hpp"
#include "wg/rate_limiter.hpp"
#include "wg/uapi.hpp"

namespace caldrix::wg {
namespace {

// The public key is derived from the private key bytes, so each identity is a matching pair.
Identity MakeIdentity() {
  Identity id;
  id.private_key = NewPrivateKey();
  id.public_key = PublicKey(id.private_key.bytes);
  return id;
}

// Holds the keys each side derived, so the tests can compare them across roles.
struct Done {
  SessionKeys initiator;
  SessionKeys responder;
};

// One full handshake between two identities; psk per side may differ.
Result<Done> Handshake(const Identity& i, const Identity& r, const Key& psk_i, const Key& psk_r) {
  // The steps must run in this order: the responder learns the initiator's static key from the
  // initiation, and hr starts from that consumed state. The response is made with psk_r and read
  // with psk_i, so differing keys make ConsumeResponse fail. Sender indices 11 and 22 must end up
  // crossed.
  HandshakeData hi, hr;
  std::array<std::uint8_t, kInitiationSize> init;
  if (auto s = CreateInitiation(i, r.public_key, 11, hi, init); !s) return Fail(s.error());
  auto consumed = ConsumeInitiation(r, init);
  if (!consumed) return Fail(consumed.error());
  if (consumed->remote_static != i.public_key) return Fail("wrong static key learned");
  hr = consumed->data;
  std::array<std::uint8_t, kResponseSize> resp;
  if (auto s = CreateResponse(i.public_key, psk_r, 22, hr, resp); !s) return Fail(s.error());
  if (auto s = ConsumeResponse(i, psk_i, hi, resp); !s) return Fail(s.error());
  if (hi.remote_index != 22 || hr.remote_index != 11) return Fail("indices not exchanged");
  // The flag marks the initiator role, so the initiator's send key should equal the responder's
  // recv key.
  Done d{DeriveSessionKeys(hi, true), DeriveSessionKeys(hr, false)};
  return d;
}

TEST(WgNoise, BothRolesDeriveMatchingSessionKeys) {
  const Identity a = MakeIdentity(), b = MakeIdentity();
  Key psk{};
  RandomBytes(psk);
  struct Case {
    const char* name;
    const Identity& initiator;
    const Identity& responder;
    Key psk;
  };
  // The first two cases run both directions with a value-initialized key, and the third uses a
  // random shared psk.
  for (const auto& c : {Case{"a to b", a, b, Key{}}, Case{"b to a", b, a, Key{}}, Case{"with psk", a, b, psk}}) {
    auto d = Handshake(c.initiator, c.responder, c.psk, c.psk);
    ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
    EXPECT_EQ(d->initiator.send.bytes, d->responder.recv.bytes) << c.name;
    EXPECT_EQ(d->initiator.recv.bytes, d->responder.send.bytes) << c.name;
    // Within one side, the send and recv keys must also differ.
    EXPECT_NE(d->initiator.send.bytes, d->initiator.recv.bytes) << c.name;
  }
  // Two handshakes between the same keys never give the same session.
  auto d1 = Handshake(a, b, Key{}, Key{});
  auto d2 = Handshake(a, b, Key{}, Key{});
  ASSERT_TRUE(d1 && d2);
  EXPECT_NE(d1->initiator.send.bytes, d2->initiator.send.bytes);
}

TEST(WgNoise, RefusesWrongKeysAndTamperedMessages) {
  const Identity a = MakeIdentity(), b = MakeIdentity(), stranger = MakeIdentity();
  Key psk{};
  RandomBytes(psk);
  EXPECT_FALSE(Handshake(a, b, psk, Key{})) << "mismatched preshared keys must fail";

  HandshakeData hi;
  std::array<std::uint8_t, kInitiationSize> init;
  ASSERT_TRUE(CreateInitiation(a, b.public_key, 1, hi, init));
  EXPECT_FALSE(ConsumeInitiation(stranger, init)) << "only the addressed responder can read it";
  // Flipping the high bit at offsets 8, 45 and 100 must each make the initiation unreadable.
  for (std::size_t at : {std::size_t{8}, std::size_t{45}, std::size_t{100}}) {
    auto bad = init;
    bad[at] ^= 0x80;
    EXPECT_FALSE(ConsumeInitiation(b, bad)) << "byte " << at;
  }
  auto consumed = ConsumeInitiation(b, init);
  ASSERT_TRUE(consumed);
  HandshakeData hr = consumed->data;
  std::array<std::uint8_t, kResponseSize> resp;
  ASSERT_TRUE(CreateResponse(a.public_key, Key{}, 2, hr, resp));
  auto bad = resp;
  bad[50] ^= 1;
  EXPECT_FALSE(ConsumeResponse(a, Key{}, hi, bad));
  // Because the state is unchanged, the genuine resp can still be consumed on the next line. After
  // that, hi has moved on, so the same response fails.
  EXPECT_EQ(hi.state, HandshakeState::kInitiationCreated) << "a forged response must not spoil the handshake";
  EXPECT_TRUE(ConsumeResponse(a, Key{}, hi, resp));
  EXPECT_FALSE(ConsumeResponse(a, Key{}, hi, resp)) << "a response is taken once";
}

// One second on, carried into the higher bytes as the number would be.
Tai64n OneSecondLater(Tai64n t) {
  // Increments byte 7 and moves up only while a byte wraps to zero, so bytes 0 to 7 act as a
  // most-significant-first seconds count. For example, ...01 ff becomes ...02 00.
  for (int i = 7; i >= 0 && ++t[i] == 0; --i) {
  }
  return t;
}

TEST(WgNoise, TimestampsGrowAndCompareAsNumbers) {
  struct Case {
    const char* what;
    std::uint8_t seconds_low_byte;  // kept from now when 0
    std::uint8_t earlier_nanos_high, later_nanos_high;
  };
  const Case cases[] = {
      {"now", 0, 0, 0},
      {"the next second carries into the byte above", 0xff, 0, 0},
      {"the next second starts with fewer nanoseconds", 0, 0xff, 0},
  };
  // The second case forces a carry out of byte 7. In the third, the earlier stamp has the higher
  // nanosecond byte, so the comparison must order by seconds before nanoseconds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tai64n t1 = Tai64nNow();
    if (c.seconds_low_byte != 0) t1[7] = c.seconds_low_byte;
    t1[8] = c.earlier_nanos_high;
    Tai64n later = OneSecondLater(t1);
    later[8] = c.later_nanos_high;
    EXPECT_TRUE(Tai64nAfter(later, t1));
    EXPECT_FALSE(Tai64nAfter(t1, t1));
    EXPECT_FALSE(Tai64nAfter(t1, later));
  }
}

TEST(WgCookie, UnderLoadOnlyTheCookieHolderPasses) {
  const Identity responder = MakeIdentity();
  CookieChecker checker;
  checker.Init(responder.public_key);
  CookieGenerator gen;
  gen.Init(responder.public_key);
  const std::vector<std::uint8_t> source = {127, 0, 0, 1, 0x12, 0x34};
  // Differs from source only in its fourth byte, which is enough to break the cookie binding.
  const std::vector<std::uint8_t> other_source = {127, 0, 0, 2, 0x12, 0x34};

  std::array<std::uint8_t, kInitiationSize> msg{};
  msg[0] = kMessageInitiation;
  // Fills 100 bytes after the 4-byte header so the macs cover non-zero content.
  std::memset(msg.data() + 4, 0x5a, 100);
  gen.AddMacs(msg);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_FALSE(checker.CheckMac2(msg, source)) << "no cookie yet";

  // mac1 is bound to the responder's key.
  CookieChecker wrong;
  wrong.Init(MakeIdentity().public_key);
  EXPECT_FALSE(wrong.CheckMac1(msg));

  std::array<std::uint8_t, kCookieReplySize> reply;
  // 77 is written little-endian at offset 4 of the reply.
  checker.CreateReply(msg, 77, source, reply);
  EXPECT_EQ(LoadLe32(reply.data() + 4), 77u);
  auto tampered = reply;
  tampered[40] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(tampered));
  ASSERT_TRUE(gen.ConsumeReply(reply));

  // Once the reply is consumed the generator holds a cookie, so this AddMacs also writes a mac2
  // that the checker accepts.
  gen.AddMacs(msg);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_TRUE(checker.CheckMac2(msg, source));
  EXPECT_FALSE(checker.CheckMac2(msg, other_source)) << "the cookie is bound to the sender's address";

  // A reply is bound to the mac1 of the message it answers.
  std::array<std::uint8_t, kInitiationSize> second = msg;
  // Flipping byte 50 changes the mac1 that AddMacs records, so the old reply no longer matches it.
  second[50] ^= 1;
  gen.AddMacs(second);
  EXPECT_FALSE(gen.ConsumeReply(reply));
}

}  // namespace
}  // namespace caldrix::wg


namespace caldrix::wg {
namespace {

TEST(WgRateLimiter, BurstThenSteadyRatePerSource) {
  using namespace std::chrono_literals;
  RateLimiter limiter;
  const auto t0 = Clock::now();
  struct Step {
    const char* source;
    milliseconds at;
    bool allowed;
  };
  const std::vector<Step> steps = {
      {"10.0.0.1", 0ms, true},    {"10.0.0.1", 0ms, true},   {"10.0.0.1", 0ms, true},
      {"10.0.0.1", 0ms, true},    {"10.0.0.1", 0ms, true},   {"10.0.0.1", 0ms, false},  // burst of 5 spent
      {"10.0.0.2", 0ms, true},                                                          // others unaffected
      {"10.0.0.1", 30ms, false},  {"10.0.0.1", 55ms, true},  {"10.0.0.1", 60ms, false},  // one per 50 ms
      {"10.0.0.1", 2000ms, true}, {"10.0.0.1", 2000ms, true},                           // refilled when idle
  };
  // Times are offsets from one t0, so results depend only on spacing. For example, after the burst
  // is spent there is no token at 30 ms, one at 55 ms, and none again at 60 ms.
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(limiter.Allow(steps[i].source, t0 + steps[i].at), steps[i].allowed) << "step " << i;
}

}  // namespace
}  // namespace caldrix::wg
