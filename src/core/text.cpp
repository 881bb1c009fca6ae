/*
 * Byte-level text helpers: case folding, trimming, splitting and joining, hex, and two quoting
 * styles that share one escaper. AppendQuoted emits JSON or Go-style string literals, and the JSON
 * style uses Utf8SequenceLength to pass valid UTF-8 through and replace broken bytes.
 * FormatDuration and its helper FormatFraction write nanosecond counts as Go duration text.
 */
#include "core/text.hpp"

#include <cctype>
#include <cstdio>
#include <cstdint>

namespace caldrix::text {

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Every separator yields a cut, so "a,,b" gives "a", "" and "b", a trailing separator adds a final
// empty part, and an empty input gives one empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence that starts at s[i] (no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // After 0xE0 the second byte must be at least 0xA0, which rejects overlong forms. After 0xED
    // it may be at most 0x9F, which rejects surrogates.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    // After 0xF4 the second byte may be at most 0x8F, which keeps the code point at or below
    // U+10FFFF. Lead bytes 0xC0, 0xC1, 0xF5 and above, and stray continuation bytes, fall to the
    // else branch and return 0.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as broken.
  if (i + len > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return len;
}

// Both quoting styles escape the same few characters by name; they differ
// only in how they write the remaining unprintable bytes.
enum class QuoteStyle { Json, Go };

void AppendQuoted(std::string& out, std::string_view s, QuoteStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    const auto c = static_cast<unsigned char>(ch);
    if (style == QuoteStyle::Json && c >= 0x80) {
      // Outside bytes must not make a log line invalid JSON: a broken
      // sequence becomes U+FFFD.
      const std::size_t len = Utf8SequenceLength(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD
      } else {
        out.append(s.substr(i, len));
        // Only len - 1 is added because the loop adds the last 1.
        i += len - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (style == QuoteStyle::Json && c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (style == QuoteStyle::Go && (c < 0x20 || c >= 0x7f)) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  AppendQuoted(out, s, QuoteStyle::Json);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, QuoteStyle::Go);
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Any byte up to and including the space, which covers all control characters, forces quoting.
    // Bytes above 0x7f do not.
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed.
std::string FormatFraction(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  // With prec 6 the scale is 1000000.
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Left-pads the fraction to prec digits. For example, v = 1005 with prec 3 gives frac 5,
    // padded to "005", so the result is "1.005".
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  std::uint64_t u;
  if (ns < 0) {
    sign = "-";
    // Negating ns + 1 first avoids overflow at INT64_MIN; adding the 1 back in unsigned arithmetic
    // gives the magnitude.
    u = static_cast<std::uint64_t>(-(ns + 1)) + 1;
  } else {
    u = static_cast<std::uint64_t>(ns);
  }
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + FormatFraction(u, 3) + "µs";
  if (u < 1000000000) return sign + FormatFraction(u, 6) + "ms";
  const std::uint64_t totalSecNs = u;
  const std::uint64_t hours = totalSecNs / 3600000000000ULL;
  const std::uint64_t rest = totalSecNs % 3600000000000ULL;
  const std::uint64_t minutes = rest / 60000000000ULL;
  const std::uint64_t secNs = rest % 60000000000ULL;
  std::string out = sign;
  if (hours) out += std::to_string(hours) + "h";
  if (hours || minutes) out += std::to_string(minutes) + "m";
  // Example: 90 s gives 0 hours, 1 minute and 30000000000 ns, so "1m30s". One hour gives "1h0m0s",
  // because minutes are written whenever hours are.
  out += FormatFraction(secNs, 9) + "s";
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

}  // namespace caldrix::text
