#pragma once

// With offloads on, the kernel hands a TUN reader a virtio-net header and
// one packet that may still owe its checksum or be a TCP super-packet of up
// to 64 KiB that the adapter is trusted to cut into segments. One read per
// super-packet instead of one per segment, and no segmentation in the
// sender's stack, is most of what a user-space tunnel can save on Linux.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace caldrix::p2p {

// struct virtio_net_hdr of <linux/virtio_net.h>, which C++ cannot include
// (a member there is named `class`): what TUN puts before each packet, in
// the machine's byte order.
struct VirtioNetHdr {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
inline constexpr std::size_t kVirtioNetHdrSize = 10;
static_assert(sizeof(VirtioNetHdr) == kVirtioNetHdrSize);
inline constexpr std::uint8_t kVnetNeedsCsum = 1;
inline constexpr std::uint8_t kVnetGsoNone = 0;
inline constexpr std::uint8_t kVnetGsoTcpV4 = 1;
inline constexpr std::uint8_t kVnetGsoUdp = 3;
inline constexpr std::uint8_t kVnetGsoTcpV6 = 4;
inline constexpr std::uint8_t kVnetGsoEcn = 0x80;
// The largest frame one read can return: the header and a 64 KiB packet.
inline constexpr std::size_t kMaxOffloadFrame = kVirtioNetHdrSize + 65535;

// Turns one frame into the packets it stands for, one per Next call. The
// frame comes from the local kernel, yet every length in it is checked
// before it is used.
class OffloadSplitter {
 public:
  // Takes a frame (header and packet); it must stay unchanged until the
  // last Next. Fails on a frame that cannot be split (nothing is pending).
  Status Reset(std::span<const std::uint8_t> frame);
  bool Pending() const { return next_ < count_; }
  // Writes the next packet into `out` and returns its length. Fails when it
  // does not fit (the rest of the frame is dropped).
  Result<std::size_t> Next(std::span<std::uint8_t> out);

 private:
  std::span<const std::uint8_t> packet_;
  bool tcp_ = false;
  bool v4_ = false;
  bool needs_csum_ = false;
  std::size_t csum_start_ = 0;
  std::size_t csum_offset_ = 0;
  std::size_t l4_ = 0;       // where the TCP header starts
  std::size_t headers_ = 0;  // IP and TCP headers together
  std::size_t seg_payload_ = 0;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace caldrix::p2p
