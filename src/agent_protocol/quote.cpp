/*
 * Wraps text in double quotes. Quote, backslash, newline, carriage return and tab get named
 * escapes, and other control bytes and DEL become \x followed by two hex digits.
 */
#include "agent_protocol/quote.hpp"

#include <cstdio>

namespace caldrix::agent_protocol {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // E.g. byte 0x01 becomes \x01. Bytes from 0x80 upward pass through unchanged.
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace caldrix::agent_protocol
