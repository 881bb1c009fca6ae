#include "trusted/linux/tun_offload.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace caldrix::trusted {

namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::size_t kIpv6HeaderSize = 40;
constexpr std::size_t kTcpMinHeader = 20;
constexpr std::size_t kTcpSeqOffset = 4;
constexpr std::size_t kTcpFlagsOffset = 13;
constexpr std::size_t kTcpCsumOffset = 16;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::size_t kMaxIpPacket = 65535;
// Segments in one super-packet: what the kernel itself merges at most.
constexpr std::size_t kMaxRun = 64;

// One's-complement sum in memory order: RFC 1071 lets the bytes be summed
// as the machine loads them, provided the result is stored the same way.
// Eight bytes a load, their two halves added apart so no carry is lost; the
// sum of a 64 KiB packet stays far below 2^64.
std::uint64_t Sum(const std::uint8_t* p, std::size_t n, std::uint64_t acc = 0) {
  std::uint64_t a = 0, b = 0;
  for (; n >= 16; p += 16, n -= 16) {
    std::uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    a += (w0 & 0xffffffff) + (w0 >> 32);
    b += (w1 & 0xffffffff) + (w1 >> 32);
  }
  acc += a + b;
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
  if (n == 1) {
    const std::uint8_t last[2] = {*p, 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  return acc;
}

// Copies n bytes and returns their sum as Sum would: one pass over the data
// instead of two.
std::uint64_t CopyAndSum(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::uint64_t a = 0, b = 0;
  for (; n >= 16; src += 16, dst += 16, n -= 16) {
    std::uint64_t w0, w1;
    std::memcpy(&w0, src, 8);
    std::memcpy(&w1, src + 8, 8);
    std::memcpy(dst, &w0, 8);
    std::memcpy(dst + 8, &w1, 8);
    a += (w0 & 0xffffffff) + (w0 >> 32);
    b += (w1 & 0xffffffff) + (w1 >> 32);
  }
  std::memcpy(dst, src, n);
  return Sum(dst, n, a + b);
}

std::uint16_t Fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

void StoreChecksum(std::uint8_t* at, std::uint64_t acc) {
  const auto csum = static_cast<std::uint16_t>(~Fold(acc));
  std::memcpy(at, &csum, 2);
}

// The TCP pseudo-header of `p` for a segment of `tcp_len` bytes.
std::uint64_t PseudoSum(const std::uint8_t* p, bool v4, std::size_t tcp_len) {
  std::uint64_t acc = v4 ? Sum(p + 12, 8) : Sum(p + 8, 32);
  acc += htons(kProtoTcp);
  acc += htons(static_cast<std::uint16_t>(tcp_len));
  return acc;
}

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) { return std::uint32_t{Get16(p)} << 16 | Get16(p + 2); }
void Put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The IP header's length field for a packet of `len` bytes.
void SetIpLength(std::uint8_t* p, bool v4, std::size_t l4, std::size_t len) {
  Put16(p + (v4 ? 2 : 4), v4 ? len : len - l4);
}

// Where the TCP header and the payload of a TCP/IP packet start.
struct TcpView {
  bool v4 = false;
  std::size_t l4 = 0;
  std::size_t headers = 0;
};

Result<TcpView> ParseTcp(std::span<const std::uint8_t> p) {
  TcpView v;
  const std::size_t size = p.size();
  const int version = size > 0 ? p[0] >> 4 : 0;
  if (version == 4 && size >= 20 && p[9] == kProtoTcp) {
    v.v4 = true;
    v.l4 = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (v.l4 < 20) return Fail("short IPv4 header");
  } else if (version == 6 && size >= kIpv6HeaderSize && p[6] == kProtoTcp) {
    // Extension headers are never put before a locally sent TCP segment.
    v.l4 = kIpv6HeaderSize;
  } else {
    return Fail("not a TCP/IP packet");
  }
  if (v.l4 + kTcpMinHeader > size) return Fail("packet shorter than its headers");
  v.headers = v.l4 + static_cast<std::size_t>(p[v.l4 + 12] >> 4) * 4;
  if (v.headers < v.l4 + kTcpMinHeader || v.headers > size) return Fail("bad TCP header length");
  return v;
}

}  // namespace

Status OffloadSplitter::Reset(std::span<const std::uint8_t> frame) {
  next_ = count_ = 0;
  if (frame.size() <= kVirtioNetHdrSize) return Fail("offload frame without a packet");
  VirtioNetHdr hdr;
  std::memcpy(&hdr, frame.data(), sizeof hdr);
  packet_ = frame.subspan(kVirtioNetHdrSize);
  const std::size_t size = packet_.size();
  needs_csum_ = (hdr.flags & kVnetNeedsCsum) != 0;
  csum_start_ = hdr.csum_start;
  csum_offset_ = hdr.csum_offset;
  if (needs_csum_ && (csum_start_ >= size || csum_offset_ + 2 > size - csum_start_)) {
    return Fail("offload checksum position outside the packet");
  }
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
  const auto tcp = ParseTcp(packet_);
  if (!tcp) return FailWrap("offload packet", tcp.error());
  if (tcp->v4 != (gso == kVnetGsoTcpV4)) return Fail("offload type does not match the packet");
  v4_ = tcp->v4;
  l4_ = tcp->l4;
  headers_ = tcp->headers;
  seg_payload_ = hdr.gso_size;
  if (seg_payload_ == 0) return Fail("offload segment size is zero");
  tcp_ = true;
  count_ = std::max<std::size_t>(1, (size - headers_ + seg_payload_ - 1) / seg_payload_);
  return Ok();
}

Result<std::size_t> OffloadSplitter::Next(std::span<std::uint8_t> out) {
  if (!Pending()) return std::size_t{0};
  const std::size_t i = next_++;
  if (!tcp_) {
    if (out.size() < packet_.size()) {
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
  // TCP headers are whole 32-bit words, so the payload's sum joins theirs.
  const std::uint64_t payload_sum = CopyAndSum(p + headers_, packet_.data() + offset, chunk);

  std::uint8_t* tcp = p + l4_;
  std::uint32_t seq;
  std::memcpy(&seq, tcp + kTcpSeqOffset, 4);
  seq = htonl(ntohl(seq) + static_cast<std::uint32_t>(i * seg_payload_));
  std::memcpy(tcp + kTcpSeqOffset, &seq, 4);
  // As the kernel cuts: FIN and PSH belong to the last segment, CWR to the first.
  if (i + 1 < count_) tcp[kTcpFlagsOffset] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
  if (i > 0) tcp[kTcpFlagsOffset] &= static_cast<std::uint8_t>(~kTcpCwr);

  const std::size_t tcp_len = len - l4_;
  SetIpLength(p, v4_, l4_, len);
  if (v4_) {
    Put16(p + 4, static_cast<std::uint16_t>(Get16(p + 4) + i));
    p[10] = p[11] = 0;
    StoreChecksum(p + 10, Sum(p, l4_));
  }
  tcp[kTcpCsumOffset] = tcp[kTcpCsumOffset + 1] = 0;
  StoreChecksum(tcp + kTcpCsumOffset, Sum(tcp, headers_ - l4_, PseudoSum(p, v4_, tcp_len) + payload_sum));
  return len;
}

namespace {

// A segment that may join a super-packet: no IP options, no IPv4 flag but
// DF (nor a fragment), and nothing but ACK (and PSH, which ends the run)
// among its TCP flags.
std::optional<TcpView> Joinable(std::span<const std::uint8_t> p) {
  const auto v = ParseTcp(p);
  if (!v || v->headers == p.size()) return std::nullopt;
  if (v->v4) {
    if (v->l4 != 20 || Get16(&p[2]) != p.size() || (Get16(&p[6]) & ~0x4000) != 0) return std::nullopt;
  } else if (Get16(&p[4]) + kIpv6HeaderSize != p.size()) {
    return std::nullopt;
  }
  const std::uint8_t flags = p[v->l4 + kTcpFlagsOffset];
  if ((flags & ~(kTcpAck | kTcpPsh)) != 0 || (flags & kTcpAck) == 0) return std::nullopt;
  return *v;
}

// Everything the kernel's own receive offload insists is equal.
bool SameFlow(const std::uint8_t* a, const std::uint8_t* b, const TcpView& v) {
  if (v.v4) {
    if (a[1] != b[1] || (a[6] & 0x40) != (b[6] & 0x40) || a[8] != b[8] || std::memcmp(a + 12, b + 12, 8) != 0) {
      return false;
    }
  } else if (std::memcmp(a, b, 4) != 0 || a[7] != b[7] || std::memcmp(a + 8, b + 8, 32) != 0) {
    return false;
  }
  const std::uint8_t* ta = a + v.l4;
  const std::uint8_t* tb = b + v.l4;
  return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 && std::memcmp(ta + 14, tb + 14, 2) == 0 &&
         std::memcmp(ta + kTcpMinHeader, tb + kTcpMinHeader, v.headers - v.l4 - kTcpMinHeader) == 0;
}

}  // namespace

std::size_t OffloadCoalescer::Take(std::span<const std::span<const std::uint8_t>> packets) {
  iov_.clear();
  if (packets.empty()) return 0;
  const auto first = packets[0];
  std::size_t n = 1;
  std::size_t total = first.size();
  bool pushed = false;
  const auto head = Joinable(first);
  if (head) {
    const std::size_t seg = first.size() - head->headers;
    std::size_t last = seg;
    std::uint32_t next_seq = Get32(&first[head->l4 + kTcpSeqOffset]) + static_cast<std::uint32_t>(seg);
    pushed = (first[head->l4 + kTcpFlagsOffset] & kTcpPsh) != 0;
    for (; !pushed && last == seg && n < packets.size() && n < kMaxRun; ++n) {
      const auto q = packets[n];
      const auto v = Joinable(q);
      if (!v || v->v4 != head->v4 || v->headers != head->headers) break;
      const std::size_t payload = q.size() - v->headers;
      if (payload > seg || total + payload > kMaxIpPacket) break;
      if (!SameFlow(first.data(), q.data(), *head) || Get32(&q[v->l4 + kTcpSeqOffset]) != next_seq) break;
      next_seq += static_cast<std::uint32_t>(payload);
      total += payload;
      last = payload;
      pushed = (q[v->l4 + kTcpFlagsOffset] & kTcpPsh) != 0;
    }
  }
  if (n == 1) {
    hdr_ = {};
    iov_.push_back({&hdr_, sizeof hdr_});
    iov_.push_back({const_cast<std::uint8_t*>(first.data()), first.size()});
    return 1;
  }
  const TcpView& v = *head;
  std::uint8_t* h = headers_.data();
  std::memcpy(h, first.data(), v.headers);
  SetIpLength(h, v.v4, v.l4, total);
  if (v.v4) {
    h[10] = h[11] = 0;
    StoreChecksum(h + 10, Sum(h, v.l4));
  }
  if (pushed) h[v.l4 + kTcpFlagsOffset] |= kTcpPsh;
  // The kernel finishes the checksum from the pseudo-header's sum.
  const std::uint16_t partial = Fold(PseudoSum(h, v.v4, total - v.l4));
  std::memcpy(h + v.l4 + kTcpCsumOffset, &partial, 2);
  hdr_ = {};
  hdr_.flags = kVnetNeedsCsum;
  hdr_.gso_type = v.v4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6;
  hdr_.hdr_len = static_cast<std::uint16_t>(v.headers);
  hdr_.gso_size = static_cast<std::uint16_t>(first.size() - v.headers);
  hdr_.csum_start = static_cast<std::uint16_t>(v.l4);
  hdr_.csum_offset = kTcpCsumOffset;
  iov_.push_back({&hdr_, sizeof hdr_});
  iov_.push_back({h, v.headers});
  for (std::size_t i = 0; i < n; ++i) {
    const auto q = packets[i];
    iov_.push_back({const_cast<std::uint8_t*>(q.data() + v.headers), q.size() - v.headers});
  }
  return n;
}

}  // namespace caldrix::trusted
