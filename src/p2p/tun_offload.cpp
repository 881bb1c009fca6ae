/*
 * Turns one virtio-net-framed TUN read into ordinary IP packets. Reset checks the header and the
 * packet's IP and TCP headers and records where each part lies. Each Next call then copies either
 * the whole packet, finishing its partial checksum, or the next TCP segment. A segment is the
 * shared headers plus one gso_size slice, with its sequence number, flags, lengths, IPv4 ID and
 * both checksums rewritten. The splitter only borrows the frame.
 */
#include "p2p/tun_offload.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace caldrix::p2p {

namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::size_t kIpv6HeaderSize = 40;
constexpr std::size_t kTcpMinHeader = 20;
constexpr std::size_t kTcpSeqOffset = 4;
constexpr std::size_t kTcpFlagsOffset = 13;
constexpr std::size_t kTcpCsumOffset = 16;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;

// One's-complement sum in memory order: RFC 1071 lets the bytes be summed
// as the machine loads them, provided the result is stored the same way.
std::uint64_t Sum(const std::uint8_t* p, std::size_t n, std::uint64_t acc = 0) {
  // Adds four bytes at a time into a 64-bit accumulator and folds carries only in StoreChecksum; a
  // 64 KiB packet adds about 16 Ki words, far from overflow.
  for (; n >= 4; p += 4, n -= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  // An odd last byte is padded with a zero after it, because the sum works on 16-bit words.
  if (n == 1) {
    const std::uint8_t last[2] = {*p, 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  return acc;
}

void StoreChecksum(std::uint8_t* at, std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  const auto csum = static_cast<std::uint16_t>(~acc);
  std::memcpy(at, &csum, 2);
}

// Get16 and Put16 read and write big-endian header fields; Put16 keeps only the low 16 bits of v.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void Put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

Status OffloadSplitter::Reset(std::span<const std::uint8_t> frame) {
  // Cleared first, so every failure below leaves nothing pending.
  next_ = count_ = 0;
  if (frame.size() <= kVirtioNetHdrSize) return Fail("offload frame without a packet");
  VirtioNetHdr hdr;
  std::memcpy(&hdr, frame.data(), sizeof hdr);
  packet_ = frame.subspan(kVirtioNetHdrSize);
  const std::size_t size = packet_.size();
  needs_csum_ = (hdr.flags & kVnetNeedsCsum) != 0;
  csum_start_ = hdr.csum_start;
  csum_offset_ = hdr.csum_offset;
  // csum_start_ is tested first, so size - csum_start_ cannot wrap. With size 60 and start 40,
  // offsets up to 18 pass.
  if (needs_csum_ && (csum_start_ >= size || csum_offset_ + 2 > size - csum_start_)) {
    return Fail("offload checksum position outside the packet");
  }
  // The ECN bit is masked off, so TCPv4 with ECN is handled as plain TCPv4.
  const unsigned gso = hdr.gso_type & ~kVnetGsoEcn;
  if (gso == kVnetGsoNone) {
    tcp_ = false;
    count_ = 1;
    return Ok();
  }
  if (gso != kVnetGsoTcpV4 && gso != kVnetGsoTcpV6) {
    return Fail("offload type " + std::to_string(gso) + " not supported");
  }
  // The header's own lengths are hints; the packet's headers decide.
  v4_ = gso == kVnetGsoTcpV4;
  if (v4_) {
    if (size < 20 || (packet_[0] >> 4) != 4 || packet_[9] != kProtoTcp) return Fail("offload packet is not TCP/IPv4");
    // IHL counts 32-bit words: 5 gives a 20-byte header.
    l4_ = static_cast<std::size_t>(packet_[0] & 0x0f) * 4;
    if (l4_ < 20) return Fail("offload packet has a short IPv4 header");
  } else {
    // Extension headers are never put before a locally sent TCP segment.
    if (size < kIpv6HeaderSize || (packet_[0] >> 4) != 6 || packet_[6] != kProtoTcp) {
      return Fail("offload packet is not TCP/IPv6");
    }
    l4_ = kIpv6HeaderSize;
  }
  if (l4_ + kTcpMinHeader > size) return Fail("offload packet shorter than its headers");
  // The TCP data offset also counts words: 8 gives a 32-byte TCP header.
  headers_ = l4_ + static_cast<std::size_t>(packet_[l4_ + 12] >> 4) * 4;
  if (headers_ < l4_ + kTcpMinHeader || headers_ > size) return Fail("offload packet has a bad TCP header length");
  seg_payload_ = hdr.gso_size;
  if (seg_payload_ == 0) return Fail("offload segment size is zero");
  tcp_ = true;
  // Rounds up. With 52 header bytes, 3000 payload bytes and gso_size 1448, this gives 3 segments
  // of 1448, 1448 and 104 bytes. A header-only packet still yields one segment.
  count_ = std::max<std::size_t>(1, (size - headers_ + seg_payload_ - 1) / seg_payload_);
  return Ok();
}

Result<std::size_t> OffloadSplitter::Next(std::span<std::uint8_t> out) {
  if (!Pending()) return std::size_t{0};
  const std::size_t i = next_++;
  if (!tcp_) {
    if (out.size() < packet_.size()) {
      // Emptying count_ drops every remaining packet of the frame.
      count_ = 0;
      return Fail("packet larger than the read buffer");
    }
    std::memcpy(out.data(), packet_.data(), packet_.size());
    // The field holds the pseudo-header's sum; the rest is ours to add.
    if (needs_csum_) {
      StoreChecksum(out.data() + csum_start_ + csum_offset_,
                    Sum(out.data() + csum_start_, packet_.size() - csum_start_));
    }
    return packet_.size();
  }
  const std::size_t offset = headers_ + i * seg_payload_;
  const std::size_t chunk = std::min(seg_payload_, packet_.size() - offset);
  const std::size_t len = headers_ + chunk;
  if (out.size() < len) {
    count_ = 0;
    return Fail("segment larger than the read buffer");
  }
  std::uint8_t* p = out.data();
  std::memcpy(p, packet_.data(), headers_);
  std::memcpy(p + headers_, packet_.data() + offset, chunk);

  std::uint8_t* tcp = p + l4_;
  std::uint32_t seq;
  std::memcpy(&seq, tcp + kTcpSeqOffset, 4);
  // Each segment starts i slices later: seq 1000, gso_size 1448 and i = 2 give 3896.
  seq = htonl(ntohl(seq) + static_cast<std::uint32_t>(i * seg_payload_));
  std::memcpy(tcp + kTcpSeqOffset, &seq, 4);
  // As the kernel cuts: FIN and PSH belong to the last segment, CWR to the first.
  if (i + 1 < count_) tcp[kTcpFlagsOffset] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
  if (i > 0) tcp[kTcpFlagsOffset] &= static_cast<std::uint8_t>(~kTcpCwr);

  const std::size_t tcp_len = len - l4_;
  std::uint64_t pseudo = 0;
  if (v4_) {
    Put16(p + 2, len);
    // Each segment gets its own IPv4 ID: the original ID plus i.
    Put16(p + 4, static_cast<std::uint16_t>(Get16(p + 4) + i));
    // The header checksum field is zeroed so the sum covers the header without its old value.
    p[10] = p[11] = 0;
    StoreChecksum(p + 10, Sum(p, l4_));
    // The IPv4 pseudo-header needs source and destination, bytes 12 to 19.
    pseudo = Sum(p + 12, 8);
  } else {
    Put16(p + 4, tcp_len);
    // The payload length equals the TCP length, because no extension headers are accepted.
    // Addresses sit at bytes 8 to 39.
    pseudo = Sum(p + 8, 32);
  }
  // Converted with htons so they are summed in the same memory order that Sum reads the packet.
  pseudo += htons(kProtoTcp);
  pseudo += htons(static_cast<std::uint16_t>(tcp_len));
  // The old TCP checksum is zeroed before the sum over header and data.
  tcp[kTcpCsumOffset] = tcp[kTcpCsumOffset + 1] = 0;
  StoreChecksum(tcp + kTcpCsumOffset, Sum(tcp, tcp_len, pseudo));
  return len;
}

}  // namespace caldrix::p2p
