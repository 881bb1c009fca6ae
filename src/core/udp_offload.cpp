/*
 * Builds and reads the Linux UDP_SEGMENT and UDP_GRO socket options and control messages.
 * SegmentRun chooses how many queued datagrams go out as one message, and SetSegmentSize writes
 * that message's segment size into its control buffer. EnableReceiveMerging turns on receive
 * merging, and ReceivedSegmentSize reads the merged size back from a received message.
 */
#include "core/udp_offload.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstring>

namespace caldrix::udp_offload {

std::size_t SegmentRun(std::span<const std::span<const std::uint8_t>> d, std::size_t limit) {
  if (d.empty()) return 0;
  const std::size_t size = d[0].size();
  // A zero-length first datagram leaves alone.
  if (size == 0) return 1;
  std::size_t n = 1;
  std::size_t bytes = size;
  while (n < d.size() && n < limit && n < kMaxSegments && d[n].size() <= size &&
         bytes + d[n].size() <= kMaxSegmentedBytes) {
    bytes += d[n].size();
    // A shorter datagram ends the run. For example, sizes 1200, 1200, 800, 1200 give 3. The byte
    // cap can also end it: 54 segments of 1200 fill 64800 bytes, and a 55th would pass 65000.
    if (d[n++].size() < size) break;
  }
  return n;
}

void SetSegmentSize(msghdr& hdr, std::span<char> control, std::size_t size) {
  hdr.msg_control = control.data();
  hdr.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
  cmsghdr* c = CMSG_FIRSTHDR(&hdr);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The kernel reads the segment size as 16 bits, which is why the control space is sized for a
  // uint16_t.
  const auto segment = static_cast<std::uint16_t>(size);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
}

bool EnableReceiveMerging(int fd) {
  const int one = 1;
  return setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

std::size_t ReceivedSegmentSize(const msghdr& hdr) {
  auto& h = const_cast<msghdr&>(hdr);  // CMSG_NXTHDR only reads, but is not declared so
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      // A value of zero or below reads as one unmerged datagram.
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}

}  // namespace caldrix::udp_offload
