/*
 * Splits a tunnel session's fixed-size opening header into its key and looks that key up among the
 * configured routes by exact match.
 */
#include "session_header.hpp"

namespace caldrix::portalsim {

std::string SessionKey(std::string_view header) {
  header = header.substr(0, kSessionHeaderSize);
  // Only trailing zeros are stripped: "ab\0c\0\0" gives "ab\0c", and an all-zero header gives an
  // empty key.
  const auto last = header.find_last_not_of('\0');
  return std::string(last == std::string_view::npos ? std::string_view() : header.substr(0, last + 1));
}

const TunnelRoute* FindRoute(const std::vector<TunnelRoute>& routes, std::string_view key) {
  if (key.empty()) return nullptr;
  for (const auto& r : routes) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

}  // namespace caldrix::portalsim
