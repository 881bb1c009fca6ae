#pragma once

// Knobs of the engine that production leaves at their defaults and tests
// change: the protocol timers, the handshake load state, and the clock with
// hooks that let a test step time and see the engine's costly work.

#include <functional>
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
  // The engine's time; unset, the steady clock. The timer thread still
  // wakes every timer_tick of real time and then reads this clock.
  std::function<Clock::time_point()> clock = nullptr;
  // Called by the timer thread after each round over the peers, with the
  // time that round used.
  std::function<void(Clock::time_point)> on_timer_tick = nullptr;
  // Called before a received handshake message is put through its
  // Diffie-Hellman steps, the work a flood of handshakes would cost.
  std::function<void()> on_handshake_dh = nullptr;
};

Result<std::unique_ptr<Device>> CreateDevice(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                             log::Logger logger, DeviceOptions options);

}  // namespace caldrix::wg
