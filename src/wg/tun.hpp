#pragma once

// The engine's view of a virtual network interface: whole IP packets in and
// out, nothing else. The Linux adapter (/dev/net/tun) and test doubles
// implement it; the engine never reaches around it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"

namespace caldrix::wg {

class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Blocks until one packet was read into `buf` and returns its length. After
  // Close() it returns an error at once (also to a reader already blocked).
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Writes one whole IP packet.
  virtual Status Write(std::span<const std::uint8_t> packet) = 0;
  virtual int Mtu() const = 0;
  // The adapter's name as the system reports it.
  virtual Result<std::string> Name() const = 0;
  // Idempotent; removes the adapter.
  virtual void Close() = 0;
};

}  // namespace caldrix::wg
