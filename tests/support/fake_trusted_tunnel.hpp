#pragma once

// The one test double of the agent and manager tests: a running trusted
// connection without the WireGuard engine. It holds a real TUN adapter of the
// session's name (when asked), ends at its expiry with "expired", and reacts
// to two server host names: "fail.test" refuses the start and "die.test"
// dies with "transport_error" shortly after the start.

#include "p2p/trusted_tunnel.hpp"

namespace caldrix::testing {

p2p::TrustedTunnelStarter FakeTrustedTunnelStarter(bool createAdapter);

}  // namespace caldrix::testing
