/*
 * Parses configuration text line by line into a DeviceConfig and checks every value as it goes.
 * Lines before the first public_key set device fields; each public_key starts a new peer, and
 * later lines apply to the latest peer. Errors name the line and field, and secret values are
 * never echoed.
 */
#include "wg/uapi.hpp"

#include <charconv>

namespace caldrix::wg {
namespace {

// Returns 0 to 15 for a hex digit in either case, or -1 so the caller rejects the whole key.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename T>
Result<T> ParseNumber(std::string_view key, std::string_view value) {
  T n{};
  // from_chars accepts a prefix, so the end-pointer check rejects trailing text: "51820x" stops at
  // 'x' and fails, and "70000" for uint16 fails as out of range.
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || ptr != value.data() + value.size())
    return Fail("invalid " + std::string(key) + " value \"" + std::string(value) + "\"");
  return n;
}

Result<bool> ParseTrue(std::string_view key, std::string_view value) {
  // Only the exact text true is accepted, so these flags can be set but never cleared.
  if (value == "true") return true;
  return Fail("invalid " + std::string(key) + " value \"" + std::string(value) + "\" (expected true)");
}

// Keys are secret: the error names the field, never the value.
Result<SecretKey> ParseSecret(std::string_view key, std::string_view value) {
  auto k = KeyFromHex(value);
  if (!k) return Fail("invalid " + std::string(key) + ": expected 64 hexadecimal characters");
  SecretKey s;
  s.bytes = *k;
  // The parsed key has been copied into the SecretKey, so the temporary is wiped.
  Wipe(*k);
  return s;
}

template <typename T, typename Target>
Status Assign(Result<T> parsed, Target& target) {
  // The target is written only on success, so a failed line leaves the field as it was.
  if (!parsed) return Fail(parsed.error());
  target = std::move(*parsed);
  return Ok();
}

Status ApplyPeerLine(PeerConfig& peer, std::string_view key, std::string_view value) {
  if (key == "remove") return Assign(ParseTrue(key, value), peer.remove);
  if (key == "update_only") return Assign(ParseTrue(key, value), peer.update_only);
  if (key == "preshared_key") return Assign(ParseSecret(key, value), peer.preshared_key);
  if (key == "persistent_keepalive_interval")
    return Assign(ParseNumber<std::uint16_t>(key, value), peer.persistent_keepalive);
  if (key == "replace_allowed_ips") return Assign(ParseTrue(key, value), peer.replace_allowed_ips);
  if (key == "endpoint") {
    // The endpoint is only length-checked here, from 1 to 256 characters, not parsed.
    if (value.empty() || value.size() > 256) return Fail("invalid endpoint value");
    peer.endpoint = std::string(value);
    return Ok();
  }
  if (key == "allowed_ip") {
    // The count is checked before parsing, so a 4097th allowed_ip line fails even when its prefix
    // is valid.
    if (peer.allowed_ips.size() >= kMaxAllowedIpsPerPeer) return Fail("too many allowed_ip lines");
    auto p = IpPrefix::Parse(value);
    if (!p) return Fail(Error::Wrap("invalid allowed_ip", p.error()));
    peer.allowed_ips.push_back(*p);
    return Ok();
  }
  if (key == "protocol_version") {
    // The value is checked but not stored.
    if (value != "1") return Fail("invalid protocol_version \"" + std::string(value) + "\" (expected 1)");
    return Ok();
  }
  return Fail("invalid UAPI peer key \"" + std::string(key) + "\"");
}

Status ApplyDeviceLine(DeviceConfig& cfg, std::string_view key, std::string_view value) {
  if (key == "private_key") return Assign(ParseSecret(key, value), cfg.private_key);
  if (key == "listen_port") return Assign(ParseNumber<std::uint16_t>(key, value), cfg.listen_port);
  if (key == "fwmark") return Assign(ParseNumber<std::uint32_t>(key, value), cfg.fwmark);
  if (key == "replace_peers") return Assign(ParseTrue(key, value), cfg.replace_peers);
  return Fail("invalid UAPI device key \"" + std::string(key) + "\"");
}

}  // namespace

std::string ToHex(Bytes bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // Two lowercase digits per byte, high nibble first: 0xA5 gives "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Result<Key> KeyFromHex(std::string_view hex) {
  // Exactly two digits per key byte are required; each pair then builds one byte, as "7F" gives
  // 0x7F.
  if (hex.size() != 2 * kKeySize) return Fail("key must be 64 hexadecimal characters");
  Key k{};
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("key must be 64 hexadecimal characters");
    k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return k;
}

Result<DeviceConfig> ParseConfig(std::string_view text) {
  if (text.size() > kMaxConfigSize) return Fail("configuration text too large");
  DeviceConfig cfg;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still handled; npos empties the text and ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    // Empty lines are skipped but still counted, so error line numbers match the input.
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return Fail("line " + std::to_string(line_no) + ": expected key=value");
    const auto key = line.substr(0, eq);
    // Only the first '=' splits the line, so a value may contain '='.
    const auto value = line.substr(eq + 1);
    Status s;
    if (key == "public_key") {
      // The count is checked before adding, so the 1025th public_key line fails.
      if (cfg.peers.size() >= kMaxPeers) return Fail("too many peers");
      auto k = KeyFromHex(value);
      if (!k) return Fail("line " + std::to_string(line_no) + ": invalid public_key: " + k.error().Text());
      cfg.peers.emplace_back().public_key = *k;
      continue;
    }
    // Device keys that come after a public_key line are looked up as peer keys and rejected.
    s = cfg.peers.empty() ? ApplyDeviceLine(cfg, key, value) : ApplyPeerLine(cfg.peers.back(), key, value);
    if (!s) return FailWrap("line " + std::to_string(line_no), s.error());
  }
  return cfg;
}

}  // namespace caldrix::wg
