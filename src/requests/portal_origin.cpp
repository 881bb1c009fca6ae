/*
 * Turns an https address into the origin string that names a portal, and parses the
 * administrator's list of such origins. PortalOrigin checks the scheme without regard to case,
 * cuts the authority at the first '/', '?' or '#', validates either a bracketed IPv6 literal or a
 * plain host name, and normalises the port. ParseApprovedPortals runs it over each meaningful
 * line.
 */
#include "requests/portal_origin.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"

namespace caldrix::requests {
namespace {

bool HostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
}

bool Ipv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

}  // namespace

Result<std::string> PortalOrigin(std::string_view url) {
  // Error messages show at most the first 200 characters of the address.
  const std::string shown(url.substr(0, 200));
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || !text::EqualFold(url.substr(0, kScheme.size()), kScheme)) {
    return Fail("portal address " + shown + " is not an https address");
  }
  const std::string_view rest = url.substr(kScheme.size());
  // Without '/', '?' or '#', find gives npos and the whole rest is the authority; a '@' later
  // fails the host check, so user info is refused.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("portal address " + shown + " has no valid host");
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return Fail("portal address " + shown + " has no valid host");
    }
    if (!after.empty()) port = after.substr(1);
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), Ipv6Char)) {
      return Fail("portal address " + shown + " has no valid host");
    }
  } else {
    // Splits at the first colon, so "h:1:2" leaves port "1:2", which fails the digit check.
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), HostNameChar)) {
      return Fail("portal address " + shown + " has no valid host");
    }
  }
  std::string origin = "https://" + text::ToLower(host);
  if (!port.empty() || authority.back() == ':') {
    // At most five digits keeps stoi in range; "00443" reads as 443 and is then dropped.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
      return Fail("portal address " + shown + " has no valid port");
    }
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return Fail("portal address " + shown + " has no valid port");
    // For example ":443" disappears from the origin, while ":8443" is kept.
    if (n != 443) origin += ":" + std::to_string(n);
  }
  return origin;
}

ApprovedList ParseApprovedPortals(std::string_view textIn) {
  ApprovedList list;
  for (const std::string& raw : text::Split(textIn, '\n')) {
    const std::string_view line = text::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // Duplicates do not grow the set; once it is full, the next meaningful line adds one note and
    // the rest of the text is ignored.
    if (list.origins.size() >= kMaxApprovedListEntries) {
      list.badLines.emplace_back("more than " + std::to_string(kMaxApprovedListEntries) + " entries");
      break;
    }
    auto origin = PortalOrigin(line);
    if (origin) {
      list.origins.insert(std::move(*origin));
    } else {
      // A refused line is kept cut to 200 characters.
      list.badLines.emplace_back(line.substr(0, 200));
    }
  }
  return list;
}

}  // namespace caldrix::requests
