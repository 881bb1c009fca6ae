#pragma once

#include <memory>
#include <string>

#include "core/logger.hpp"
#include "dial/dialer.hpp"
#include "trusted/tunnel.hpp"

namespace caldrix::trusted {

// Starts trusted connections through `dialer` with the real engine and hands
// them out as their owners' handles.
TrustedTunnelStarter NewTrustedTunnelStarter(std::shared_ptr<const dial::Dialer> dialer,
                                             std::string envType, log::Logger logger);

// The engine's "get=1" answer without its key lines, for owners that show
// or forward the counters.
std::string WithoutKeys(const std::string& uapi);

}  // namespace caldrix::trusted
