/*
 * Splits and joins network addresses written as text, with an IPv6 host inside square brackets.
 * SplitHostPort is strict and returns an error that names the whole address. SplitHostOptionalPort
 * accepts a missing port and signals broken brackets only by nullopt. JoinHostPort adds the
 * brackets back.
 */
#include "core/host_port.hpp"

namespace caldrix::net {

Result<HostPort> SplitHostPort(std::string_view hp) {
  const auto bad = [&](std::string_view why) {
    return Fail("address " + std::string(hp) + ": " + std::string(why));
  };
  const auto last = hp.rfind(':');
  if (last == std::string_view::npos) return bad("missing port in address");
  HostPort out;
  std::size_t hostStart = 0, afterHost = 0;
  if (hp.starts_with('[')) {
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 == hp.size()) return bad("missing port in address");
    // The port colon must follow ']' directly. In "[::1]x:80" the next character is 'x', so the
    // port is missing. In "[::1]:80:90" it is ':' but the last colon lies further on, so there are
    // too many colons.
    if (close + 1 != last) {
      if (hp[close + 1] == ':') return bad("too many colons in address");
      return bad("missing port in address");
    }
    out.host = std::string(hp.substr(1, close - 1));
    hostStart = 1;
    afterHost = close + 1;
  } else {
    out.host = std::string(hp.substr(0, last));
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  // Without brackets, hostStart and afterHost stay 0, so any '[' or ']' anywhere fails.
  if (hp.substr(hostStart).find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  if (hp.substr(afterHost).find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  out.port = std::string(hp.substr(last + 1));
  return out;
}

std::optional<HostPort> SplitHostOptionalPort(std::string_view hp) {
  if (hp.starts_with('[')) {
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = hp.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    return HostPort{std::string(hp.substr(1, close - 1)),
                    rest.empty() ? std::string() : std::string(rest.substr(1))};
  }
  const auto colon = hp.find(':');
  // Text with no colon, or with more than one, is all host with an empty port, so "::1" is a bare
  // host and "host:" gives port "".
  if (colon == std::string_view::npos || hp.rfind(':') != colon) return HostPort{std::string(hp), ""};
  return HostPort{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // ("::1", 443) gives "[::1]:443"; ("a", 443) gives "a:443".
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string JoinHostPort(std::string_view host, int port) { return JoinHostPort(host, std::to_string(port)); }

}  // namespace caldrix::net
