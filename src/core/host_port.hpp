#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

// Network addresses written as text: "host:port", "[v6]:port".
namespace caldrix::net {

struct HostPort {
  std::string host;  // without the square brackets of an IPv6 literal
  std::string port;  // as written; not checked to be a number
};

// Splits "host:port" or "[host]:port"; a host with a colon needs the
// brackets. Errors read "address <address>: <why>".
Result<HostPort> SplitHostPort(std::string_view address);

// As SplitHostPort, but the port may be left out ("host", "[v6]"); an
// address with several colons and no brackets is a bare IPv6 host. Nullopt
// for broken brackets.
std::optional<HostPort> SplitHostOptionalPort(std::string_view address);

// Puts square brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

}  // namespace caldrix::net
