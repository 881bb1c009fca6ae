/*
 * Percent-encodes byte by byte with uppercase hex. Unreserved ASCII and bytes listed in `keep`
 * pass through, a space may become '+', and everything else becomes %XX. For example, "a/b" gives
 * "a%2Fb", or stays "a/b" when keep is "/".
 */
#include "core/url_escape.hpp"

namespace caldrix::url {

std::string PercentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    // `keep` is checked before the space rule, so a space listed in it stays a raw space.
    if (unreserved || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace caldrix::url
