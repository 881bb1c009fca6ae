#include "agent_protocol/validate.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/host_port.hpp"
#include "core/text.hpp"
#include "agent_protocol/quote.hpp"

namespace caldrix::agent_protocol {
namespace {

bool IsTunnelId(std::string_view s) {
  if (s.empty() || s.size() > static_cast<std::size_t>(kMaxTunnelIdChars)) return false;
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsKey(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t HexDecodedSize(std::string_view s) {
  if (s.size() % 2 != 0) return 0;
  for (const char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
  }
  return s.size() / 2;
}

// A parsed address: 16 bytes, IPv4 kept in the last four with is4 set.
struct Addr {
  std::array<std::uint8_t, 16> b{};
  bool is4 = false;
};

// Dotted quad without leading zeros, as strict parsers read it.
bool ParseV4(std::string_view s, Addr& a) {
  int part = 0;
  std::size_t i = 0;
  for (; part < 4; ++part) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    const std::size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;
    a.b[12 + part] = static_cast<std::uint8_t>(v);
    if (part < 3) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  a.is4 = true;
  return i == s.size();
}

Result<Addr> ParseAddr(std::string_view s) {
  Addr a;
  if (ParseV4(s, a)) return a;
  if (s.find(':') != std::string_view::npos && s.find('%') == std::string_view::npos) {
    const std::string z(s);
    if (inet_pton(AF_INET6, z.c_str(), a.b.data()) == 1) return a;
  }
  return Fail("ParseAddr(" + Quote(s) + "): unable to parse IP");
}

struct Prefix {
  Addr addr;
  int bits = 0;
};

Result<Prefix> ParsePrefix(std::string_view s) {
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return Fail("netip.ParsePrefix(" + Quote(s) + "): no '/'");
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr) return Fail("netip.ParsePrefix(" + Quote(s) + "): " + addr.error().Text());
  const std::string_view bitsText = s.substr(slash + 1);
  int bits = 0;
  bool ok = !bitsText.empty() && bitsText.size() <= 3 && !(bitsText.size() > 1 && bitsText[0] == '0');
  // At most three digits are ever summed: a longer run is refused unread.
  for (const char c : bitsText) {
    if (!ok) break;
    if (c < '0' || c > '9') ok = false;
    else bits = bits * 10 + (c - '0');
  }
  if (!ok) return Fail("netip.ParsePrefix(" + Quote(s) + "): bad bits after slash: " + Quote(bitsText));
  if (bits > (addr->is4 ? 32 : 128))
    return Fail("netip.ParsePrefix(" + Quote(s) + "): prefix length out of range");
  return Prefix{*addr, bits};
}

bool Is4In6(const Addr& a) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return !a.is4 && std::memcmp(a.b.data(), kMapped, 12) == 0;
}

// Loopback, link-local unicast, multicast (link-local multicast included) or
// unspecified. An IPv4 address written in IPv6 form is judged as IPv4, so the
// mapped form cannot smuggle a loopback address past the check.
bool IsSpecial(const Addr& a) {
  if (a.is4 || Is4In6(a)) {
    const std::uint8_t o0 = a.b[12], o1 = a.b[13];
    const bool unspecified = o0 == 0 && o1 == 0 && a.b[14] == 0 && a.b[15] == 0;
    return o0 == 127 || (o0 == 169 && o1 == 254) || (o0 & 0xf0) == 224 || unspecified;
  }
  static constexpr std::uint8_t kZero[16] = {};
  static constexpr std::uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.b.data(), kZero, 16) == 0 || std::memcmp(a.b.data(), kOne, 16) == 0 ||
         (a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80) || a.b[0] == 0xff;
}

void ClearHostBits(Prefix& p) {
  const int total = p.addr.is4 ? 32 : 128;
  const int first = p.addr.is4 ? 12 : 0;
  for (int bit = p.bits; bit < total; ++bit) {
    const int idx = first + bit / 8;
    p.addr.b[static_cast<std::size_t>(idx)] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  }
}

constexpr const char* kSpecialText = "loopback/link-local/multicast/unspecified not allowed";

// Bit `i` of the 128-bit form (IPv4 in the last 32 bits).
bool Bit(const Addr& a, int i) { return ((a.b[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1) != 0; }

void SetBit(Addr& a, int i) { a.b[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(0x80 >> (i % 8)); }

// A prefix over the 128-bit form: IPv4 prefixes sit below ::/96.
struct Range {
  Addr addr;
  int bits = 0;
};

Range ToRange(const Prefix& p) { return Range{p.addr, p.addr.is4 ? p.bits + 96 : p.bits}; }

bool Contains(const Range& outer, const Range& inner) {
  if (outer.bits > inner.bits) return false;
  const auto whole = static_cast<std::size_t>(outer.bits / 8);
  if (std::memcmp(outer.addr.b.data(), inner.addr.b.data(), whole) != 0) return false;
  const int rest = outer.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff00 >> rest);
  return ((outer.addr.b[whole] ^ inner.addr.b[whole]) & mask) == 0;
}

// Whether the union of `set` holds every address of `target`: held by one
// of them outright, or both halves held. Only halves that some member lies
// strictly inside are split, so the work is bounded by members times bits.
bool Covers(const std::vector<Range>& set, const Range& target) {
  bool inside = false;
  for (const auto& r : set) {
    if (Contains(r, target)) return true;
    inside |= Contains(target, r);
  }
  if (!inside || target.bits >= 128) return false;
  Range low = target, high = target;
  low.bits = high.bits = target.bits + 1;
  SetBit(high.addr, target.bits);
  return Covers(set, low) && Covers(set, high);
}

Range V4(std::uint8_t o0, std::uint8_t o1, int bits) {
  Range r;
  r.addr.is4 = true;
  r.addr.b[12] = o0;
  r.addr.b[13] = o1;
  r.bits = 96 + bits;
  return r;
}

Range V6Top(std::uint8_t b0, int bits) {
  Range r;
  r.addr.b[0] = b0;
  r.bits = bits;
  return r;
}

// Allowed networks are refused one by one when they start in these, so a
// cover of everything else is already a default route.
const std::vector<Range>& NeverRoutedV4() {
  static const std::vector<Range> k = {V4(0, 0, 8), V4(127, 0, 8), V4(169, 254, 16), V4(224, 0, 4),
                                       V4(240, 0, 4)};
  return k;
}

// IPv6 traffic to the world goes to global unicast, 2000::/3: covering it
// takes everything a default route would, whatever else is left out.
Status CheckNoDefaultCover(const std::vector<Prefix>& nets) {
  std::vector<Range> v4 = NeverRoutedV4(), v6;
  for (const auto& p : nets) (p.addr.is4 ? v4 : v6).push_back(ToRange(p));
  if (Covers(v4, V4(0, 0, 0))) return Fail("allowedIps: together they cover the default route 0.0.0.0/0");
  if (Covers(v6, V6Top(0x20, 3)))
    return Fail("allowedIps: together they cover all global IPv6 unicast (2000::/3), a default route");
  return Ok();
}

// The adapter's own address must be one host of its network: not the
// network's own address nor its broadcast (a /31 or /32 has neither, nor has
// a /127 or /128), and no IPv4 from 240/4 (reserved, 255.255.255.255 included).
Status CheckHostAddress(const Prefix& p) {
  constexpr const char* kNotHost = "not a unicast host address";
  const Range r = ToRange(p);
  if (p.addr.is4 && Contains(V4(240, 0, 4), r))
    return Fail(std::string("reserved or limited broadcast, ") + kNotHost);
  if (r.bits >= 127) return Ok();
  bool allZero = true, allOne = true;
  for (int i = r.bits; i < 128; ++i) {
    const bool bit = Bit(p.addr, i);
    allZero &= !bit;
    allOne &= bit;
  }
  if (allZero) return Fail(std::string("the network's own address, ") + kNotHost);
  // IPv6 has no broadcast; an all-ones interface part is an ordinary host.
  if (allOne && p.addr.is4) return Fail(std::string("the network's broadcast address, ") + kNotHost);
  return Ok();
}

}  // namespace

Status validateServerAddr(std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (!split) return Fail("not host:port (" + split.error().Text() + ")");
  const std::string_view host = split->host, port = split->port;
  if (host.empty() || host.size() > 253) return Fail("host empty or longer than 253 chars");
  int value = 0;
  bool ok = !port.empty();
  for (const char c : port) {
    if (c < '0' || c > '9' || value > 65535) {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!ok || value < 1 || value > 65535) return Fail("port must be 1-65535");
  return Ok();
}

Status validateAssignedIP(std::string_view text) {
  auto p = ParsePrefix(text);
  if (!p) return Fail("not an address/prefix (" + p.error().Text() + ")");
  if (IsSpecial(p->addr)) return Fail(kSpecialText);
  if (p->addr.is4 && p->bits < 8) return Fail("IPv4 prefix shorter than /8");
  if (!p->addr.is4 && p->bits < 32) return Fail("IPv6 prefix shorter than /32");
  return CheckHostAddress(*p);
}

Status validateAllowedIP(std::string_view text) {
  auto p = ParsePrefix(text);
  if (!p) return Fail("not a CIDR (" + p.error().Text() + ")");
  if (p->bits == 0) return Fail("default route not allowed");
  ClearHostBits(*p);
  if (IsSpecial(p->addr)) return Fail(kSpecialText);
  return Ok();
}

Result<ZonedTime> ParseExpiry(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return Fail("expiresAt: not RFC3339 (" + t.error().Text() + ")");
  return t;
}

Status ValidateStartTunnel(const StartTunnelParams* params) {
  return ValidateStartTunnel(params, std::chrono::system_clock::now());
}

Status ValidateStartTunnel(const StartTunnelParams* params, TimePoint now) {
  if (params == nullptr) return Fail("missing params");
  const StartTunnelParams& p = *params;
  if (!IsTunnelId(p.tunnelId)) return Fail("tunnelId: must be 1-128 chars of [A-Za-z0-9._-]");
  if (auto st = validateServerAddr(p.serverAddr); !st)
    return FailWrap("serverAddr " + Quote(p.serverAddr), st.error());
  if (p.sessionKey.size() > kMaxSessionKeyBytes) return Fail("sessionKey: longer than 512 bytes");
  if (auto st = validateAssignedIP(p.assignedIp); !st)
    return FailWrap("assignedIp " + Quote(p.assignedIp), st.error());
  if (p.allowedIps.empty()) return Fail("allowedIps: at least one route required");
  if (p.allowedIps.size() > kMaxAllowedIPs) return Fail("allowedIps: more than 32 routes");
  std::vector<Prefix> nets;
  for (const auto& cidr : p.allowedIps) {
    if (auto st = validateAllowedIP(cidr); !st)
      return FailWrap("allowedIps " + Quote(cidr), st.error());
    nets.push_back(*ParsePrefix(cidr));
  }
  if (auto st = CheckNoDefaultCover(nets); !st) return st;
  if (!IsKey(p.clientPrivateKey)) return Fail("clientPrivateKey: must be 64 lowercase hex chars");
  if (!IsKey(p.serverPublicKey)) return Fail("serverPublicKey: must be 64 lowercase hex chars");
  if (HexDecodedSize(p.clientPrivateKey) != 32) return Fail("clientPrivateKey: not a 32-byte hex key");
  if (HexDecodedSize(p.serverPublicKey) != 32) return Fail("serverPublicKey: not a 32-byte hex key");
  auto expiry = ParseExpiry(p.expiresAt);
  if (!expiry) return Fail(expiry.error());
  if (expiry->at <= now) return Fail("expiresAt: already expired (" + p.expiresAt + ")");
  if (expiry->at > now + kMaxLifetime)
    return Fail("expiresAt: more than " + text::FormatDuration(kMaxLifetime) + " in the future");
  return Ok();
}

}  // namespace caldrix::agent_protocol
