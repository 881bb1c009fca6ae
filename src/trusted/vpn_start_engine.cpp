/*
 * Binds the start's dependencies to the real engine's device factory.
 */
#include "trusted/vpn_tunnel.hpp"

namespace caldrix::trusted {

TrustedStartDeps WithRealEngine(std::string envType, log::Logger logger) {
  return TrustedStartDeps{std::move(envType), std::move(logger), &wg::Device::Create};
}

}  // namespace caldrix::trusted
