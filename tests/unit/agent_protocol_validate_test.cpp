/*
 * Drives ValidateStartTunnel and ParseExpiry against the fixed instant kNow. Most cases start from
 * Valid(), a parameter set that passes, change one thing, and then check either success or the
 * exact error text, so the texts are part of the contract. Other tests pin sets of routes that
 * together cover a default route, which assigned addresses count as unicast hosts, which check
 * reports first when several fail, the cause kept inside an error, and the expiry formats
 * accepted.
 */
#include <gtest/gtest.h>

#include "agent_protocol/validate.hpp"

namespace caldrix::agent_protocol {
namespace {

using namespace std::chrono;

// 2025-03-01T17:30:00Z, the fixed "now" of these cases.
const TimePoint kNow = sys_days{year{2025} / 3 / 1} + hours{17} + minutes{30};
// 64 lowercase hex characters, the shape the key checks require.
const std::string kKey(64, 'a');

// The expiry is written with a +01:00 offset, so in UTC it is two hours after kNow: inside the
// 24-hour window and not yet expired.
StartTunnelParams Valid() {
  StartTunnelParams p;
  p.tunnelId = "1.obj42";
  p.serverAddr = "portal.example:443";
  p.assignedIp = "10.8.0.2/24";
  p.allowedIps = {"10.1.0.0/16"};
  p.clientPrivateKey = kKey;
  p.serverPublicKey = std::string(64, 'b');
  p.expiresAt = "2025-03-01T20:30:00+01:00";
  return p;
}

struct Case {
  const char* name;
  // Each edit changes one field of a copy of Valid(). A nullptr want means only the failure is
  // checked, not its text.
  void (*edit)(StartTunnelParams&);
  const char* want;  // empty: passes
};

TEST(ValidateStartTunnelTest, EveryCheckAndItsText) {
  // Limits are tested on both sides: 128 against 129 id characters, 253 against 254 host
  // characters, 512 against 513 key bytes, 32 against 33 routes, and an expiry of exactly 24h
  // against 24h and one second. An expiry equal to kNow, written with an offset, already counts as
  // expired, while half a second past kNow passes. A route with host bits set is accepted. A /1
  // starting at the unspecified address is refused, but the upper /1 passes.
  const Case cases[] = {
      {"valid", [](StartTunnelParams&) {}, ""},
      {"id 128", [](StartTunnelParams& p) { p.tunnelId = std::string(128, 'x'); }, ""},
      {"id 129", [](StartTunnelParams& p) { p.tunnelId = std::string(129, 'x'); },
       "tunnelId: must be 1-128 chars of [A-Za-z0-9._-]"},
      {"id empty", [](StartTunnelParams& p) { p.tunnelId.clear(); },
       "tunnelId: must be 1-128 chars of [A-Za-z0-9._-]"},
      {"id slash", [](StartTunnelParams& p) { p.tunnelId = "a/b"; },
       "tunnelId: must be 1-128 chars of [A-Za-z0-9._-]"},
      {"id trailing newline", [](StartTunnelParams& p) { p.tunnelId = "ab\n"; },
       "tunnelId: must be 1-128 chars of [A-Za-z0-9._-]"},
      {"no port", [](StartTunnelParams& p) { p.serverAddr = "portal.example"; },
       "serverAddr \"portal.example\": not host:port (address portal.example: missing port in address)"},
      {"many colons", [](StartTunnelParams& p) { p.serverAddr = "::1:443"; },
       "serverAddr \"::1:443\": not host:port (address ::1:443: too many colons in address)"},
      {"ipv6 ok", [](StartTunnelParams& p) { p.serverAddr = "[fd00::1]:443"; }, ""},
      {"empty host", [](StartTunnelParams& p) { p.serverAddr = ":443"; },
       "serverAddr \":443\": host empty or longer than 253 chars"},
      {"long host", [](StartTunnelParams& p) { p.serverAddr = std::string(254, 'h') + ":1"; },
       nullptr},
      {"host 253", [](StartTunnelParams& p) { p.serverAddr = std::string(253, 'h') + ":1"; }, ""},
      {"port 0", [](StartTunnelParams& p) { p.serverAddr = "h:0"; },
       "serverAddr \"h:0\": port must be 1-65535"},
      {"port 70000", [](StartTunnelParams& p) { p.serverAddr = "h:70000"; },
       "serverAddr \"h:70000\": port must be 1-65535"},
      {"port text", [](StartTunnelParams& p) { p.serverAddr = "h:https"; },
       "serverAddr \"h:https\": port must be 1-65535"},
      {"key 512", [](StartTunnelParams& p) { p.sessionKey = std::string(512, 'k'); }, ""},
      {"key 513", [](StartTunnelParams& p) { p.sessionKey = std::string(513, 'k'); },
       "sessionKey: longer than 512 bytes"},
      {"assigned no prefix", [](StartTunnelParams& p) { p.assignedIp = "10.8.0.2"; },
       "assignedIp \"10.8.0.2\": not an address/prefix (netip.ParsePrefix(\"10.8.0.2\"): no '/')"},
      {"assigned loopback", [](StartTunnelParams& p) { p.assignedIp = "127.0.0.2/8"; },
       "assignedIp \"127.0.0.2/8\": loopback/link-local/multicast/unspecified not allowed"},
      {"assigned mapped loopback", [](StartTunnelParams& p) { p.assignedIp = "::ffff:127.0.0.1/96"; },
       "assignedIp \"::ffff:127.0.0.1/96\": loopback/link-local/multicast/unspecified not allowed"},
      {"assigned link-local", [](StartTunnelParams& p) { p.assignedIp = "169.254.1.1/16"; },
       "assignedIp \"169.254.1.1/16\": loopback/link-local/multicast/unspecified not allowed"},
      {"assigned multicast v6", [](StartTunnelParams& p) { p.assignedIp = "ff02::1/64"; },
       "assignedIp \"ff02::1/64\": loopback/link-local/multicast/unspecified not allowed"},
      {"assigned unspecified", [](StartTunnelParams& p) { p.assignedIp = "0.0.0.0/8"; },
       "assignedIp \"0.0.0.0/8\": loopback/link-local/multicast/unspecified not allowed"},
      {"assigned /7", [](StartTunnelParams& p) { p.assignedIp = "10.8.0.2/7"; },
       "assignedIp \"10.8.0.2/7\": IPv4 prefix shorter than /8"},
      {"assigned v6 /31", [](StartTunnelParams& p) { p.assignedIp = "fd00::2/31"; },
       "assignedIp \"fd00::2/31\": IPv6 prefix shorter than /32"},
      {"assigned mapped short", [](StartTunnelParams& p) { p.assignedIp = "::ffff:10.0.0.1/24"; },
       "assignedIp \"::ffff:10.0.0.1/24\": IPv6 prefix shorter than /32"},
      {"assigned v6 ok", [](StartTunnelParams& p) { p.assignedIp = "fd00::2/64"; }, ""},
      {"no routes", [](StartTunnelParams& p) { p.allowedIps.clear(); },
       "allowedIps: at least one route required"},
      {"32 routes", [](StartTunnelParams& p) { p.allowedIps.assign(32, "10.0.0.0/8"); }, ""},
      {"33 routes", [](StartTunnelParams& p) { p.allowedIps.assign(33, "10.0.0.0/8"); },
       "allowedIps: more than 32 routes"},
      {"default v6", [](StartTunnelParams& p) { p.allowedIps = {"10.0.0.0/8", "::/0"}; },
       "allowedIps \"::/0\": default route not allowed"},
      {"default v4", [](StartTunnelParams& p) { p.allowedIps = {"0.0.0.0/0"}; },
       "allowedIps \"0.0.0.0/0\": default route not allowed"},
      {"low half", [](StartTunnelParams& p) { p.allowedIps = {"0.0.0.0/1"}; },
       "allowedIps \"0.0.0.0/1\": loopback/link-local/multicast/unspecified not allowed"},
      {"high half", [](StartTunnelParams& p) { p.allowedIps = {"128.0.0.0/1"}; }, ""},
      {"host bits kept", [](StartTunnelParams& p) { p.allowedIps = {"10.1.2.3/16"}; }, ""},
      {"route loopback", [](StartTunnelParams& p) { p.allowedIps = {"127.1.2.3/16"}; },
       "allowedIps \"127.1.2.3/16\": loopback/link-local/multicast/unspecified not allowed"},
      {"route not cidr", [](StartTunnelParams& p) { p.allowedIps = {"10.0.0.0/33"}; },
       "allowedIps \"10.0.0.0/33\": not a CIDR (netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range)"},
      {"prefix length of many digits", [](StartTunnelParams& p) { p.assignedIp = "10.8.0.5/24026121612"; },
       "assignedIp \"10.8.0.5/24026121612\": not an address/prefix (netip.ParsePrefix(\"10.8.0.5/24026121612\"): "
       "bad bits after slash: \"24026121612\")"},
      {"route leading zero", [](StartTunnelParams& p) { p.allowedIps = {"010.0.0.0/8"}; }, nullptr},
      {"upper hex", [](StartTunnelParams& p) { p.clientPrivateKey[3] = 'A'; },
       "clientPrivateKey: must be 64 lowercase hex chars"},
      {"short key", [](StartTunnelParams& p) { p.serverPublicKey = std::string(62, 'b'); },
       "serverPublicKey: must be 64 lowercase hex chars"},
      {"bad expiry", [](StartTunnelParams& p) { p.expiresAt = "tomorrow"; }, nullptr},
      {"expired 1s", [](StartTunnelParams& p) { p.expiresAt = "2025-03-01T17:29:59Z"; },
       "expiresAt: already expired (2025-03-01T17:29:59Z)"},
      {"expires now", [](StartTunnelParams& p) { p.expiresAt = "2025-03-01T18:30:00+01:00"; },
       "expiresAt: already expired (2025-03-01T18:30:00+01:00)"},
      {"exactly 24h", [](StartTunnelParams& p) { p.expiresAt = "2025-03-02T17:30:00Z"; }, ""},
      {"24h and 1s", [](StartTunnelParams& p) { p.expiresAt = "2025-03-02T17:30:01Z"; },
       "expiresAt: more than 24h0m0s in the future"},
      {"fraction", [](StartTunnelParams& p) { p.expiresAt = "2025-03-01T17:30:00.5Z"; }, ""},
  };
  for (const auto& c : cases) {
    StartTunnelParams p = Valid();
    c.edit(p);
    const Status st = ValidateStartTunnel(&p, kNow);
    // Three expectations: nullptr means fail with any text, an empty string means pass, and any
    // other string is the exact error text.
    if (c.want == nullptr) {
      EXPECT_FALSE(st) << c.name;
    } else if (*c.want == '\0') {
      // error() is read only on failure, so a passing case never calls it.
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().Text());
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

// Networks that together send every address of a family into the tunnel,
// however they are cut: a default route in all but name. Ranges no route can
// take (0/8, loopback, link-local, multicast, 240/4) count as covered.
TEST(ValidateStartTunnelTest, NetworksThatTogetherCoverTheDefaultRouteAreRefused) {
  // When a set covers both families, this IPv4 text is the one reported, as the first case shows.
  const std::string v4 = "allowedIps: together they cover the default route 0.0.0.0/0";
  const std::string v6 = "allowedIps: together they cover all global IPv6 unicast (2000::/3), a default route";
  const std::vector<std::string> halves = {"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",  "8.0.0.0/5",
                                           "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};
  struct CoverCase {
    const char* name;
    std::vector<std::string> nets;
    std::string want;  // empty: passes
  };
  std::vector<std::string> withV6 = halves;
  withV6.push_back("2000::/3");
  std::vector<std::string> missingOne = halves;
  // The gap means coverage is incomplete, so this set passes.
  missingOne[3] = "8.0.0.0/6";  // 12.0.0.0/6 left out
  std::vector<std::string> shuffled(halves.rbegin(), halves.rend());
  // The reversed list gets a duplicate /2, a block inside it, and two smaller nets inserted at
  // position 2, none of which changes the coverage.
  shuffled.insert(shuffled.begin() + 2, {"10.0.0.0/8", "64.0.0.0/2", "1.2.3.0/24"});
  // The IPv6 cases, traced. The three pieces 2000::/4, 3000::/5 and 3800::/5 span all of 2000::/3,
  // with 2400::/6 overlapping, so they are refused. Dropping 3800::/5 leaves a gap, so that set
  // passes. 4000::/2 plus 8000::/1 cover everything from 4000:: up, which passes alone; adding
  // 2000::/3 and 1000::/4 takes in global unicast and is refused.
  const CoverCase cases[] = {
      {"the reported set", withV6, v4},
      {"in another order, with duplicates and overlaps", shuffled, v4},
      {"one /6 short of it", missingOne, ""},
      {"two halves, the low one from 1/8 on", {"128.0.0.0/1", "1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6",
                                                "8.0.0.0/5", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2"}, v4},
      {"global unicast in one", {"10.0.0.0/8", "2000::/3"}, v6},
      {"global unicast in pieces", {"2000::/4", "3000::/5", "3800::/5", "2400::/6"}, v6},
      // ::/1 masks to "::" and is refused on its own first.
      {"all of IPv6 in halves", {"::/1", "8000::/1"},
       "allowedIps \"::/1\": loopback/link-local/multicast/unspecified not allowed"},
      {"IPv6 from 1000::/4 up", {"4000::/2", "8000::/1", "2000::/3", "1000::/4"}, v6},
      {"8000::/1 and 4000::/2 alone", {"4000::/2", "8000::/1"}, ""},
      {"most of global unicast", {"2000::/4", "3000::/5"}, ""},
      {"IPv4 and IPv6 each partly", {"10.0.0.0/8", "fd00::/8", "2001:db8::/32"}, ""},
  };
  for (const auto& c : cases) {
    StartTunnelParams p = Valid();
    p.allowedIps = c.nets;
    const Status st = ValidateStartTunnel(&p, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().Text());
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
}

// The assigned address is the adapter's own: a unicast host address of its
// network, never the network's own address, its broadcast or a reserved one.
TEST(ValidateStartTunnelTest, AssignedAddressMustBeAUnicastHostAddress) {
  const std::string notHost = "not a unicast host address";
  const std::pair<const char*, std::string> cases[] = {
      {"255.255.255.255/32", "reserved or limited broadcast, " + notHost},
      {"240.0.0.1/8", "reserved or limited broadcast, " + notHost},
      {"10.8.0.0/24", "the network's own address, " + notHost},
      {"10.8.0.255/24", "the network's broadcast address, " + notHost},
      {"198.19.255.255/16", "the network's broadcast address, " + notHost},
      {"fd00::/64", "the network's own address, " + notHost},
      {"224.0.0.1/32", "loopback/link-local/multicast/unspecified not allowed"},
      {"10.8.0.2/24", ""},
      {"10.8.0.0/31", ""},  // both addresses of a /31 are hosts
      {"10.8.0.1/31", ""},
      {"10.8.0.0/32", ""},
      {"198.19.0.2/16", ""},
      {"fd00::1/64", ""},
      {"fd00::/128", ""},
  };
  for (const auto& [assigned, want] : cases) {
    StartTunnelParams p = Valid();
    p.assignedIp = assigned;
    const Status st = ValidateStartTunnel(&p, kNow);
    if (want.empty()) {
      EXPECT_TRUE(st) << assigned << ": " << (st ? "" : st.error().Text());
    } else {
      ASSERT_FALSE(st) << assigned;
      // The expected text is the quoted assigned value followed by the case's reason.
      EXPECT_EQ(st.error().Text(), "assignedIp \"" + std::string(assigned) + "\": " + want);
    }
  }
}

TEST(ValidateStartTunnelTest, MissingParamsAndOrderOfChecks) {
  // A null pointer is refused with its own text, before any field is looked at.
  ASSERT_FALSE(ValidateStartTunnel(nullptr, kNow));
  EXPECT_EQ(ValidateStartTunnel(nullptr, kNow).error().Text(), "missing params");
  // Several faults at once: the first check in order wins.
  StartTunnelParams p = Valid();
  // Three fields are bad at once, and the tunnelId text is the one reported, so the id is checked
  // before the address and the keys.
  p.serverAddr = "x";
  p.clientPrivateKey = "bad";
  p.tunnelId = "";
  EXPECT_EQ(ValidateStartTunnel(&p, kNow).error().Text(),
            "tunnelId: must be 1-128 chars of [A-Za-z0-9._-]");
}

TEST(ValidateStartTunnelTest, CauseStaysRetrievable) {
  StartTunnelParams p = Valid();
  p.serverAddr = "h:0";
  const Status st = ValidateStartTunnel(&p, kNow);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().Cause(), nullptr);
  // The outer text carries the field and value prefix, e.g. serverAddr "h:0": port must be
  // 1-65535, while the cause keeps only the bare reason.
  EXPECT_EQ(st.error().Cause()->Text(), "port must be 1-65535");
}

TEST(ParseExpiryTest, AcceptsOffsetsAndFractionsRefusesOthers) {
  // 18:30 at +01:00 is the same instant as kNow. The 3600-second offset is kept so FormatRFC3339
  // writes the original offset back.
  auto t = ParseExpiry("2025-03-01T18:30:00+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at, kNow);
  EXPECT_EQ(t->offsetSeconds, 3600);
  EXPECT_EQ(FormatRFC3339(*t), "2025-03-01T18:30:00+01:00");
  auto frac = ParseExpiry("2025-03-01T17:30:00.123456789Z");
  ASSERT_TRUE(frac);
  // All nine fractional digits are kept, to the nanosecond, in the parsed time, but formatting
  // drops the fraction.
  EXPECT_EQ(frac->at - kNow, nanoseconds{123456789});
  EXPECT_EQ(FormatRFC3339(*frac), "2025-03-01T17:30:00Z");
  // A negative half-hour offset round-trips unchanged.
  auto neg = ParseExpiry("2025-03-01T12:00:00-05:30");
  ASSERT_TRUE(neg);
  EXPECT_EQ(FormatRFC3339(*neg), "2025-03-01T12:00:00-05:30");
  // Refused inputs: a space in place of T, a day the month lacks, hour 24, no zone, an offset
  // without a colon, text after the zone, a dot with no digits, and the empty string.
  for (const char* bad : {"2025-03-01 17:30:00Z", "2025-02-30T00:00:00Z", "2025-03-01T24:00:00Z",
                          "2025-03-01T17:30:00", "2025-03-01T17:30:00+0100", "2025-03-01T17:30:00Zx",
                          "2025-03-01T17:30:00.Z", ""}) {
    auto r = ParseExpiry(bad);
    ASSERT_FALSE(r) << bad;
    // rfind at position 0 returning 0 checks only that the text starts with this prefix; the rest
    // of the message is not compared.
    EXPECT_EQ(r.error().Text().rfind("expiresAt: not RFC3339 (parsing time ", 0), 0u) << r.error().Text();
  }
}

}  // namespace
}  // namespace caldrix::agent_protocol
