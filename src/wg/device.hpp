#pragma once

// The user-space WireGuard engine: one interface (a TunDevice), one transport
// (a Bind), configured through the key=value "set"/"get" text.

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "wg/bind.hpp"
#include "wg/tun.hpp"

namespace caldrix::wg {

class Device {
 public:
  // The engine owns neither argument's lifetime beyond its own: Close()
  // closes the bind and the TUN device.
  static Result<std::unique_ptr<Device>> Create(std::shared_ptr<TunDevice> tun,
                                                std::shared_ptr<Bind> bind, log::Logger logger);
  virtual ~Device() = default;

  // Applies a "set=1" body (without the "set=1" line). An unknown or
  // malformed key is refused and changes nothing.
  virtual Status IpcSet(std::string_view config) = 0;
  // The "get=1" answer: interface and per-peer fields, ending in "errno=0".
  virtual Result<std::string> IpcGet() = 0;
  // Opens the bind and starts the engine's tasks.
  virtual Status Up() = 0;
  // Stops every task, closes the bind and the TUN device; idempotent.
  virtual void Close() = 0;
  // Sends each peer a handshake initiation now, however recent the last
  // one: over a live path the peer's answer comes within a round trip.
  // Nothing while the device is down.
  virtual void HandshakeNow() = 0;
};

}  // namespace caldrix::wg
