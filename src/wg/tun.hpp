#pragma once

// The engine's view of a virtual network interface: whole IP packets in and
// out, nothing else. The Linux adapter (/dev/net/tun) and test doubles
// implement it; the engine never reaches around it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace caldrix::wg {

class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Blocks until one packet was read into `buf` and returns its length. After
  // Close() it returns an error at once (also to a reader already blocked).
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Reads one packet as Read does, then any more already at hand, up to
  // one per buffer; returns how many, their lengths in `sizes`.
  virtual Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                        std::span<std::size_t> sizes) {
    if (bufs.empty() || sizes.empty()) return std::size_t{0};
    auto n = Read(bufs[0]);
    if (!n) return Fail(n.error());
    sizes[0] = *n;
    return std::size_t{1};
  }
  // Writes one whole IP packet.
  virtual Status Write(std::span<const std::uint8_t> packet) = 0;
  // Writes whole IP packets in order; an adapter may hand runs of them to
  // the system together. Every packet is tried; the first failure is told.
  virtual Status WriteBatch(std::span<const std::span<const std::uint8_t>> packets) {
    Status first = Ok();
    for (const auto& p : packets) {
      if (auto s = Write(p); !s && first) first = std::move(s);
    }
    return first;
  }
  virtual int Mtu() const = 0;
  // The adapter's name as the system reports it.
  virtual Result<std::string> Name() const = 0;
  // Idempotent; removes the adapter.
  virtual void Close() = 0;
};

}  // namespace caldrix::wg
