#pragma once

// With offloads on, the kernel hands a TUN reader a virtio-net header and
// one packet that may still owe its checksum or be a TCP super-packet of up
// to 64 KiB that the adapter is trusted to cut into segments. One read per
// super-packet instead of one per segment, and no segmentation in the
// sender's stack, is most of what a user-space tunnel can save on Linux.

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace caldrix::trusted {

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

// Turns a run of packets into the frames of one write each: consecutive
// segments of one TCP flow (in order, plain ACK segments of one size, only
// the last shorter or pushed) become one super-packet; every other packet
// goes alone behind an empty header. Nothing is copied but the headers.
// Segments' own checksums are not verified: every packet here passed the
// tunnel's authentication, so no byte changed since its sender made it, and
// the kernel's WireGuard vouches for decrypted packets the same way.
class OffloadCoalescer {
 public:
  // Takes the longest run at the front of `packets` that fits one frame and
  // returns how many packets it took (one at least, when any are given).
  std::size_t Take(std::span<const std::span<const std::uint8_t>> packets);
  // The frame in pieces for writev: valid until the next Take, and only
  // while the packets themselves are.
  std::span<const iovec> Pieces() const { return iov_; }

 private:
  VirtioNetHdr hdr_{};
  std::array<std::uint8_t, 120> headers_{};  // IPv6 and the longest TCP header
  std::vector<iovec> iov_;
};

}  // namespace caldrix::trusted
