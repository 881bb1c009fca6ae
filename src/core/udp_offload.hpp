#pragma once

// UDP segmentation offload (Linux): one message carries a run of equal
// datagrams that the kernel cuts apart only where it must, and a socket may
// take such runs merged on receipt, so a batch makes one trip through the
// stack instead of one per datagram.

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace caldrix::udp_offload {

// What the kernel takes in one segmented message: segments, and bytes so
// the whole fits one IP packet.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxSegmentedBytes = 65000;

// Control room for the segment size of one message, sent or received.
inline constexpr std::size_t kSegmentControlSize = CMSG_SPACE(sizeof(int));

// How many datagrams (at most `limit`) from the front of `d` can leave as
// one message: equal sizes, only the last one shorter.
std::size_t SegmentRun(std::span<const std::span<const std::uint8_t>> d, std::size_t limit);

// Points `hdr` at `control` (kSegmentControlSize bytes) naming the size of
// each segment of its payload.
void SetSegmentSize(msghdr& hdr, std::span<char> control, std::size_t size);

// Asks the kernel to hand runs of datagrams from one sender over merged;
// false when it cannot (an older kernel), and they come one by one.
bool EnableReceiveMerging(int fd);

// The size of each datagram merged into a received message (the last may be
// shorter), from its control data; 0 when the message is one datagram.
std::size_t ReceivedSegmentSize(const msghdr& hdr);

// Calls `each(offset, size)` for every datagram of a received message of
// `len` bytes merged from datagrams of `segment` bytes (0: one datagram).
template <class Each>
void ForEachDatagram(std::size_t len, std::size_t segment, Each each) {
  const std::size_t step = segment > 0 ? segment : std::max<std::size_t>(len, 1);
  for (std::size_t at = 0; at < len; at += step) each(at, std::min(step, len - at));
}

}  // namespace caldrix::udp_offload
