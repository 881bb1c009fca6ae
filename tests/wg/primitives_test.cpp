/*
 * Unit tests for the WireGuard building blocks: crypto known answers and AEAD tamper refusal, the
 * replay window stepped through fixed counter sequences, allowed-IP prefix parsing with
 * longest-prefix lookup, and the UAPI config parser's accepted and refused texts. Each test builds
 * its own objects and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wg/allowed_ips.hpp"
#include "wg/crypto.hpp"
#include "wg/peer.hpp"
#include "wg/replay.hpp"
#include "wg/timings.hpp"
#include "wg/uapi.hpp"

namespace caldrix::wg {
namespace {

// The result is dereferenced without a check, so this is only for well-formed 64-digit hex.
Key HexKey(std::string_view hex) { return *KeyFromHex(hex); }

std::vector<std::uint8_t> Str(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WgCrypto, KnownAnswers) {
  // This is a fixed digest of the three bytes "abc" hashed as a single chunk.
  EXPECT_EQ(ToHex(Hash({Str("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // RFC 7748, section 6.1.
  const Key alice = HexKey("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = HexKey("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(ToHex(PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = SharedSecret(alice, PublicKey(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(ToHex(shared->bytes), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives an all-zero secret, which must be refused.
  EXPECT_FALSE(SharedSecret(alice, Key{}));
  // HMAC output differs per key, and the keyed mac is 16 bytes that change with the key.
  EXPECT_NE(Hmac(alice, {Str("x")}), Hmac(bob, {Str("x")}));
  EXPECT_NE(KeyedMac(alice, Str("x")), KeyedMac(bob, Str("x")));
}

TEST(WgCrypto, AeadSealsAndRefusesTampering) {
  Key key{};
  // The key is random on every run, so these checks cannot depend on particular ciphertext bytes.
  RandomBytes(key);
  const auto plain = Str("the quick brown fox jumps over the lazy dog");
  const auto ad = Str("header");
  // The sealed output is the plaintext length plus the authentication tag.
  std::vector<std::uint8_t> sealed(plain.size() + kTagSize);
  Seal(key, 7, plain, ad, sealed);
  std::vector<std::uint8_t> out(plain.size());
  ASSERT_TRUE(Open(key, 7, sealed, ad, out));
  EXPECT_EQ(out, plain);
  // Each refusal below changes one input (counter, associated data, ciphertext) from the
  // successful Open above.
  EXPECT_FALSE(Open(key, 8, sealed, ad, out)) << "wrong counter";
  EXPECT_FALSE(Open(key, 7, sealed, Str("other"), out)) << "wrong associated data";
  sealed[3] ^= 1;
  EXPECT_FALSE(Open(key, 7, sealed, ad, out)) << "flipped bit";

  // The extended-nonce variant takes a kXNonceSize nonce instead of a counter, and one flipped
  // nonce bit must make it fail to open.
  std::array<std::uint8_t, kXNonceSize> nonce{};
  RandomBytes(nonce);
  std::vector<std::uint8_t> xsealed(plain.size() + kTagSize);
  XSeal(key, nonce, plain, ad, xsealed);
  ASSERT_TRUE(XOpen(key, nonce, xsealed, ad, out));
  EXPECT_EQ(out, plain);
  nonce[0] ^= 1;
  EXPECT_FALSE(XOpen(key, nonce, xsealed, ad, out));
}

// The kernel's counter cases: the window, its edges and the message limit.
TEST(WgReplay, KernelCounterCases) {
  // kLim is one past the window size, so counters that far behind the highest seen have left the
  // window.
  constexpr std::uint64_t kLim = ReplayWindow::kWindowSize + 1;
  constexpr std::uint64_t kMax = kRejectAfterMessages;
  struct Case {
    std::uint64_t counter;
    bool accepted;
  };
  // The cases run in order against one window, so each expectation depends on every case before
  // it. For example, the second {1} is refused as a replay, and after kMax - 1 is accepted, kMax
  // and above stay refused.
  const std::vector<Case> cases = {
      {0, true}, {1, true}, {1, false}, {9, true}, {8, true}, {7, true}, {7, false},
      {kLim, true}, {kLim - 1, true}, {kLim - 1, false}, {kLim - 2, true}, {2, true}, {2, false},
      {kLim + 16, true}, {3, false}, {kLim + 16, false}, {kLim * 4, true},
      {kLim * 4 - (kLim - 1), true}, {10, false}, {kLim * 4 - kLim, false},
      {kLim * 4 - (kLim + 1), false}, {kLim * 4 - (kLim - 2), true}, {kLim * 4 + 1 - kLim, false},
      {0, false}, {kMax, false}, {kMax - 1, true}, {kMax, false}, {kMax - 1, false}, {kMax - 2, true},
      {kMax + 1, false}, {kMax + 2, false}, {kMax - 2, false}, {kMax - 3, true}, {0, false},
  };
  ReplayWindow w;
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(w.Validate(cases[i].counter), cases[i].accepted) << "case " << i << " counter " << cases[i].counter;
}

TEST(WgReplay, KernelWindowSweeps) {
  constexpr std::uint64_t kWin = ReplayWindow::kWindowSize;
  struct Sweep {
    const char* name;
    std::vector<std::pair<std::uint64_t, bool>> steps;
  };
  // `up` yields from..to ascending. `down` yields from..to descending, for example down(3, 1)
  // gives 3, 2, 1, and down(W, 0) ends at 0 without wrapping.
  auto up = [](std::uint64_t from, std::uint64_t to) {
    std::vector<std::pair<std::uint64_t, bool>> v;
    for (auto i = from; i <= to; ++i) v.push_back({i, true});
    return v;
  };
  auto down = [](std::uint64_t from, std::uint64_t to) {
    std::vector<std::pair<std::uint64_t, bool>> v;
    for (auto i = from + 1; i-- > to;) v.push_back({i, true});
    return v;
  };
  auto with = [](std::vector<std::pair<std::uint64_t, bool>> v, std::vector<std::pair<std::uint64_t, bool>> tail) {
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // After 1..W, 0 is still inside the window and accepted once. After 2..W+1, 1 is accepted but 0
  // has already dropped out.
  const std::vector<Sweep> sweeps = {
      {"1..W then 0", with(up(1, kWin), {{0, true}, {0, false}})},
      {"2..W+1 then 1", with(up(2, kWin + 1), {{1, true}, {0, false}})},
      {"W..0 descending", down(kWin, 0)},
      {"W+1..1 descending", with(down(kWin + 1, 1), {{0, false}})},
      {"W..1 then W+1", with(down(kWin, 1), {{kWin + 1, true}, {0, false}})},
      {"W..1, 0, then W+1", with(down(kWin, 1), {{0, true}, {kWin + 1, true}})},
  };
  for (const auto& s : sweeps) {
    // A fresh window per sweep keeps sweeps independent. ASSERT_EQ ends the whole test at the
    // first wrong answer.
    ReplayWindow w;
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      ASSERT_EQ(w.Validate(s.steps[i].first), s.steps[i].second)
          << s.name << ": step " << i << " counter " << s.steps[i].first;
    }
  }
}

TEST(WgAllowedIps, LongestPrefixWinsAndHostBitsAreCleared) {
  struct ParseCase {
    const char* text;
    const char* normal;  // nullptr when refused
  };
  const ParseCase parse[] = {
      {"10.1.2.3/16", "10.1.0.0/16"}, {"10.0.0.1", "10.0.0.1/32"}, {"0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::1/64", "fd00::/64"},    {"10.0.0.0/33", nullptr},     {"10.0.0/8", nullptr},
      {"10.0.0.0/", nullptr},         {"10.0.0.0/8x", nullptr},     {"fd00::/129", nullptr},
  };
  for (const auto& c : parse) {
    auto p = IpPrefix::Parse(c.text);
    if (!c.normal) {
      EXPECT_FALSE(p) << c.text;
    } else {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(p->ToString(), c.normal);
    }
  }

  auto a = std::make_shared<Peer>(Key{1}, milliseconds(1000));
  auto b = std::make_shared<Peer>(Key{2}, milliseconds(1000));
  AllowedIps table;
  table.Insert(*IpPrefix::Parse("10.0.0.0/8"), a);
  table.Insert(*IpPrefix::Parse("10.1.0.0/16"), b);
  table.Insert(*IpPrefix::Parse("fd00::/64"), b);
  struct LookupCase {
    const char* addr;
    const Peer* want;
  };
  const LookupCase lookups[] = {
      {"10.1.2.3", b.get()}, {"10.2.0.1", a.get()}, {"11.0.0.1", nullptr}, {"fd00::5", b.get()}, {"fd01::5", nullptr},
  };
  for (const auto& c : lookups) {
    const auto p = *IpPrefix::Parse(c.addr);
    // Lookup takes raw address bytes, 16 for IPv6 and 4 for IPv4, and returns a pointer to the
    // stored peer pointer or null.
    const auto* got = table.Lookup(std::span(p.addr.data(), p.v6 ? 16 : 4));
    EXPECT_EQ(got ? got->get() : nullptr, c.want) << c.addr;
  }
  table.RemovePeer(b.get());
  const auto p = *IpPrefix::Parse("10.1.2.3");
  EXPECT_EQ(table.Lookup(std::span(p.addr.data(), 4))->get(), a.get());
}

TEST(WgConfig, ParsesEveryKeyOrRefusesTheWholeText) {
  const std::string k1(64, 'a'), k2(64, 'b');
  // Each public_key line starts a new peer, and the keys after it belong to that peer, so this
  // text yields two peers: k2 with the settings and k1 with remove.
  auto ok = ParseConfig("private_key=" + k1 + "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n" +
                        "public_key=" + k2 + "\nupdate_only=true\npreshared_key=" + k1 +
                        "\nendpoint=10.0.0.1:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                        "allowed_ip=10.1.2.3/16\nallowed_ip=fd00::/64\nprotocol_version=1\n"
                        "public_key=" + k1 + "\nremove=true\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->private_key->bytes, HexKey(k1));
  EXPECT_EQ(*ok->listen_port, 51820);
  EXPECT_EQ(*ok->fwmark, 7u);
  EXPECT_TRUE(ok->replace_peers);
  ASSERT_EQ(ok->peers.size(), 2u);
  const auto& p = ok->peers[0];
  EXPECT_EQ(p.public_key, HexKey(k2));
  EXPECT_TRUE(p.update_only);
  EXPECT_EQ(*p.endpoint, "10.0.0.1:51820");
  EXPECT_EQ(*p.persistent_keepalive, 25);
  EXPECT_TRUE(p.replace_allowed_ips);
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.allowed_ips[0].ToString(), "10.1.0.0/16");
  EXPECT_TRUE(ok->peers[1].remove);

  struct Bad {
    std::string text;
    std::string error_part;
  };
  // Each bad text must be refused as a whole, with an error containing the listed fragment: a
  // 63-digit key, non-hex digits, an out-of-range port or length, an unknown device or peer key, a
  // bad boolean, or a line without '='.
  const std::vector<Bad> bad = {
      {"private_key=" + k1.substr(0, 63) + "\n", "invalid private_key"},
      {"private_key=" + k1.substr(0, 62) + "zz\n", "invalid private_key"},
      {"public_key=" + k2 + "\npreshared_key=xyz\n", "invalid preshared_key"},
      {"public_key=nothex\n", "invalid public_key"},
      {"listen_port=70000\n", "invalid listen_port"},
      {"colour=blue\n", "invalid UAPI device key \"colour\""},
      {"public_key=" + k2 + "\ncolour=blue\n", "invalid UAPI peer key \"colour\""},
      {"public_key=" + k2 + "\nallowed_ip=10.0.0.0/40\n", "invalid allowed_ip"},
      {"public_key=" + k2 + "\nprotocol_version=2\n", "protocol_version"},
      {"public_key=" + k2 + "\npersistent_keepalive_interval=-1\n", "persistent_keepalive_interval"},
      {"public_key=" + k2 + "\nremove=yes\n", "remove"},
      {"no equals sign\n", "expected key=value"},
  };
  for (const auto& c : bad) {
    auto r = ParseConfig(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Text().find(c.error_part), std::string::npos) << r.error().Text();
    // A key's value never appears in an error text.
    EXPECT_EQ(r.error().Text().find(k1.substr(0, 40)), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace caldrix::wg
