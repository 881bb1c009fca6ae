#pragma once

// Knobs of the engine that production leaves at their defaults and tests
// change: the protocol timers and the handshake load state.

#include <memory>

#include "wg/device.hpp"
#include "wg/timings.hpp"

namespace caldrix::wg {

struct DeviceOptions {
  Timings timings;
  // Handshake messages waiting at once from which senders must prove their
  // address with a cookie (for the next second).
  int handshake_load_threshold = 128;
  // Treat every handshake as arriving under load.
  bool force_under_load = false;
};

Result<std::unique_ptr<Device>> CreateDevice(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                             log::Logger logger, DeviceOptions options);

}  // namespace caldrix::wg
