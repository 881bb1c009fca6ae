#pragma once

// The one test double of the agent and manager tests: a running trusted
// connection without the WireGuard engine. It holds a real TUN adapter of the
// session's name (when asked), ends at its expiry with "expired", and reacts
// to three server host names: "fail.test" refuses the start as a failed dial,
// "die.test" dies with "transport_error" shortly after the start, and
// "route.test" gives its adapter the session's address and routes through
// the real netlink configuration (the user's rules go with the tunnel).

#include "trusted/tunnel.hpp"

namespace caldrix::testing {

trusted::TrustedTunnelStarter FakeTrustedTunnelStarter(bool createAdapter);

}  // namespace caldrix::testing
