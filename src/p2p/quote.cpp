/*
 * Builds a double-quoted copy of a byte string. Quote, backslash, newline, carriage return and tab
 * are escaped by name, and every other byte outside 0x20 to 0x7e becomes \xNN in lower-case hex.
 */
#include "p2p/quote.hpp"

namespace caldrix::p2p {

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Sized for text that needs no escapes; each escape grows the string further.
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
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
        if (c >= 0x20 && c < 0x7f) {
          out += ch;
        } else {
          out += "\\x";
          // High nibble, then low nibble: byte 0xC3 becomes \xc3.
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace caldrix::p2p
