/*
 * Helpers that turn mount settings into parameters and arguments for the daemon. They
 * percent-decode and parse SMB URLs, derive stable remote and device names from SHA-256 digests,
 * and encode header lists as CSV. They also convert cache modes and Go-style durations into the
 * JSON values the remote control takes, convert JSON numbers to integers, split custom parameters,
 * and build the daemon's command line. None of them keeps state.
 */
#include "rclonerc/params.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <limits>

#include "core/host_port.hpp"
#include "core/text.hpp"
#include "core/xdg_dirs.hpp"

namespace caldrix::rclonerc {
namespace {

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Returns -1 for anything that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Clears out first and returns false on a truncated or non-hex escape, leaving a partial result in
// out. Example: "a%2Fb+c" with plusIsSpace gives "a/b c"; "%2" fails because the escape needs two
// digits.
bool percentDecode(std::string_view in, bool plusIsSpace, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // The decoded byte may take any value, including NUL.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string remoteNameFor(std::string_view objID, std::string_view shareURL,
                          std::string_view origin, std::string_view volumeName) {
  const std::string_view id = text::TrimSpace(objID);
  std::string seed;
  // Length-prefixed: no choice of one field can pass for another's.
  for (const std::string_view field :
       {text::TrimSpace(shareURL), text::TrimSpace(origin), id,
        id.empty() ? text::TrimSpace(volumeName) : std::string_view()}) {
    seed += std::to_string(field.size());
    seed.push_back(':');
    seed += field;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(seed.data(), seed.size(), digest, &len, EVP_sha256(), nullptr);
  // Keeps the first 16 of the 32 digest bytes.
  return "sf_" + text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

// Example: "My Share" becomes "caldrix:My%20Share". Anything outside letters, digits, '.', '_' and
// '-' is escaped, and names over 200 encoded characters switch to a digest of the trimmed name.
std::string mountDeviceName(std::string_view volumeNameIn) {
  constexpr std::size_t kMaxEncoded = 200;
  const std::string_view volumeName = text::TrimSpace(volumeNameIn);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char ch : volumeName) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      encoded.push_back(ch);
    } else {
      encoded += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
    // Stops encoding early once the limit is passed, since the digest form is used anyway.
    if (encoded.size() > kMaxEncoded) break;
  }
  if (encoded.size() <= kMaxEncoded) return "caldrix:" + encoded;
  // Mount options are short; a long name is told apart by its digest.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(volumeName.data(), volumeName.size(), digest, &len, EVP_sha256(), nullptr);
  return "caldrix:sha256-" + text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

bool isSmbURL(std::string_view url) {
  // The scheme check ignores case and surrounding white space.
  return text::ToLower(text::TrimSpace(url)).starts_with("smb://");
}

SmbURL parseSmbURL(std::string_view urlIn) {
  const std::string_view url = text::TrimSpace(urlIn);
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return {};
  std::string_view rest = url.substr(schemeEnd + 3);
  std::string_view query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (const std::size_t f = query.find('#'); f != std::string_view::npos) query = query.substr(0, f);
  if (const std::size_t f = rest.find('#'); f != std::string_view::npos) rest = rest.substr(0, f);
  std::string_view authority = rest;
  std::string_view path;
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);

  SmbURL out;
  auto hostPort = net::SplitHostOptionalPort(authority);
  if (!hostPort) return {};
  // The port may be empty, but if present it must be digits only.
  for (char c : hostPort->port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return {};
  out.host = std::move(hostPort->host);
  out.port = std::move(hostPort->port);

  std::string decoded;
  if (!percentDecode(path, false, decoded)) return {};
  // Only one leading slash is removed.
  if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  out.path = decoded;

  bool haveDomain = false, haveSpn = false;
  // Unknown keys are ignored, and a pair without '=' gives an empty value.
  for (const std::string& pair : text::Split(query, '&')) {
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string key, value;
    if (!percentDecode(std::string_view(pair).substr(0, eq), true, key)) return {};
    if (eq != std::string::npos &&
        !percentDecode(std::string_view(pair).substr(eq + 1), true, value))
      return {};
    // Only the first value of a key counts, even when it is empty.
    if (key == "domain" && !haveDomain) {
      haveDomain = true;
      out.domain = value;
    } else if (key == "spn" && !haveSpn) {
      haveSpn = true;
      out.spn = value;
    }
  }
  return out;
}

// Example: fields {"X-A", "1,2", "a\"b"} give X-A,"1,2","a""b". Fields with a comma, a quote, a
// line break or leading white space are quoted, with inner quotes doubled. An empty list gives an
// empty string.
std::string encodeHeadersCSV(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string& f = fields[i];
    const bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
                       (!f.empty() && std::isspace(static_cast<unsigned char>(f.front())));
    if (!quote) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

// Returns null for a blank mode and 0 to 3 for the known names, in any case. Any other mode is
// passed on as its original, untrimmed text.
nlohmann::json cacheModeToRC(std::string_view mode) {
  const std::string m = text::ToLower(text::TrimSpace(mode));
  if (m.empty()) return nullptr;
  if (m == "off") return 0;
  if (m == "minimal") return 1;
  if (m == "writes") return 2;
  if (m == "full") return 3;
  return std::string(mode);
}

std::int64_t toInt(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(u)
               : 0;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // 2^63 itself does not fit: the double nearest to int64's maximum is 2^63.
    constexpr double kLimit = 9223372036854775808.0;
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// Pieces are separated by ";;", trimmed, and dropped when blank. Example: " a=1 ;; ;;b=2" gives
// {"a=1", "b=2"}.
std::vector<std::string> SplitCustomParams(std::string_view textIn) {
  std::vector<std::string> out;
  if (text::TrimSpace(textIn).empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = textIn.find(";;", start);
    const std::string_view piece =
        text::TrimSpace(textIn.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (pos == std::string_view::npos) break;
    start = pos + 2;
  }
  return out;
}

// Returns nanoseconds. Example: "1h30m" gives 3600e9 + 30 × 60e9 = 5400000000000, "1.5s" gives
// 1500000000, and "-2m" gives -120000000000. A bare "0" needs no unit, but any other number
// without a unit is rejected.
Result<std::int64_t> ParseGoDuration(std::string_view textIn) {
  std::string_view s = text::TrimSpace(textIn);
  const std::string orig(s);
  const auto bad = [&] { return Fail("time: invalid duration \"" + orig + "\""); };
  if (s.empty()) return bad();
  bool neg = false;
  if (s.front() == '-' || s.front() == '+') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return bad();
    const std::string number(s.substr(0, i));
    // Rejects a lone "." and numbers with two dots; "1." and ".5" pass on to stold.
    if (number == "." || number.find('.') != number.rfind('.')) return bad();
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale = 0;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3L;
    else if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else return bad();
    total += std::stold(number) * scale;
  }
  // Only the positive total is checked, because the sign is applied after the conversion.
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return bad();
  const auto ns = static_cast<std::int64_t>(total);
  return neg ? -ns : ns;
}

// A duration that parses goes out as nanoseconds; anything else goes out as the trimmed text, for
// the daemon to accept or reject.
nlohmann::json durationToRC(std::string_view textIn) {
  if (auto ns = ParseGoDuration(textIn)) return *ns;
  return std::string(text::TrimSpace(textIn));
}

std::string DefaultCacheDir() {
  namespace fs = std::filesystem;
  // Without a user cache directory, the cache goes under the temporary directory.
  const fs::path base = UserCacheHome().value_or(TempDir());
  return (base / "CaldrixClient" / "vfs-cache").string();
}

// The log level defaults to INFO when blank. --timeout is added only when set, and client
// certificate flags only when both the file and the key are given.
std::vector<std::string> buildBaseArgs(const Seed& seed, const std::string& addr,
                                       const std::string& user, const std::string& cacheDir) {
  std::vector<std::string> args{"rcd",        "--rc-addr",        addr, "--rc-user", user,
                                "--config",   "",                 "--cache-dir", cacheDir,
                                "--use-json-log", "--use-cookies", "--log-level"};
  const std::string level = trimmed(seed.LogLevel);
  args.push_back(level.empty() ? "INFO" : level);
  if (const std::string t = trimmed(seed.Timeout); !t.empty()) {
    args.push_back("--timeout");
    args.push_back(t);
  }
  if (!seed.ClientCertFile.empty() && !seed.ClientCertKey.empty()) {
    args.insert(args.end(), {"--client-cert", seed.ClientCertFile, "--client-key",
                             seed.ClientCertKey});
  }
  return args;
}

// Builds alternating name and value fields in the map's key order, with the secret last as
// x-secret. Example: {"A": "1"} with secret "s" gives "A,1,x-secret,s"; no headers and no secret
// give an empty string, which Mount leaves out.
std::string RemoteHeaders(const std::map<std::string, std::string>& seedHeaders,
                          const std::string& secret) {
  std::vector<std::string> fields;
  for (const auto& [name, value] : seedHeaders) {
    fields.push_back(name);
    fields.push_back(value);
  }
  if (!secret.empty()) {
    fields.emplace_back("x-secret");
    fields.push_back(secret);
  }
  return encodeHeadersCSV(fields);
}

}  // namespace caldrix::rclonerc
