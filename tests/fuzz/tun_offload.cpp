// The TUN adapter's offloads: the splitter takes any frame a reader could
// be handed (virtio-net header and packet), the coalescer any run of
// packets the engine could write. Split: never more than the output buffer,
// every TCP segment well formed (lengths, both checksums) and their payloads
// together the super-packet's. Coalesce: the frame split again gives back
// the packets taken, byte for byte but for what a super-packet cannot carry
// per segment (IPv4 id, checksums, the urgent pointer without URG).
#include <algorithm>
#include <cstring>
#include <vector>

#include "support/textbook_sums.hpp"
#include "fuzz_check.hpp"
#include "trusted/linux/tun_offload.hpp"

namespace {

namespace trusted = caldrix::trusted;
using caldrix::fuzz::Require;
using Bytes = std::vector<std::uint8_t>;

using caldrix::testing::Fold;
using caldrix::testing::Get16;
using caldrix::testing::Get32;
using caldrix::testing::Put16;
using caldrix::testing::WordSum;

void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v & 0xffff);
}

// Where a TCP/IP packet's TCP header and payload start (0 when it is none).
struct Layout {
  bool v4 = false;
  std::size_t l4 = 0;
  std::size_t headers = 0;
};
Layout TcpLayout(const Bytes& p) {
  Layout l;
  if (p.size() >= 20 && p[0] >> 4 == 4 && p[9] == 6) {
    l.v4 = true;
    l.l4 = (p[0] & 0x0f) * 4u;
  } else if (p.size() >= 40 && p[0] >> 4 == 6 && p[6] == 6) {
    l.l4 = 40;
  } else {
    return {};
  }
  if (l.l4 < 20 || l.l4 + 20 > p.size()) return {};
  l.headers = l.l4 + (p[l.l4 + 12] >> 4) * 4u;
  if (l.headers < l.l4 + 20 || l.headers > p.size()) return {};
  return l;
}

std::uint32_t PseudoSum(const Bytes& p, const Layout& l) {
  const std::uint32_t addrs = l.v4 ? WordSum(&p[12], 8) : WordSum(&p[8], 32);
  return addrs + 6 + static_cast<std::uint32_t>(p.size() - l.l4);
}

bool ChecksumsHold(const Bytes& p, const Layout& l) {
  if (l.v4 && Fold(WordSum(p.data(), l.l4)) != 0xffff) return false;
  return Fold(WordSum(&p[l.l4], p.size() - l.l4, PseudoSum(p, l))) == 0xffff;
}

void FixChecksums(Bytes& p, const Layout& l) {
  if (l.v4) {
    Put16(&p[10], 0);
    Put16(&p[10], static_cast<std::uint16_t>(~Fold(WordSum(p.data(), l.l4))));
  }
  Put16(&p[l.l4 + 16], 0);
  Put16(&p[l.l4 + 16], static_cast<std::uint16_t>(~Fold(WordSum(&p[l.l4], p.size() - l.l4, PseudoSum(p, l)))));
}

// Every packet the splitter makes of `frame`, into buffers of `cap` bytes;
// false when Reset refused the frame or a packet did not fit.
bool SplitAll(const Bytes& frame, std::size_t cap, std::vector<Bytes>& out) {
  trusted::OffloadSplitter s;
  if (!s.Reset(frame)) {
    Require(!s.Pending());
    return false;
  }
  Bytes buf(cap);
  while (s.Pending()) {
    auto n = s.Next(buf);
    if (!n) {
      Require(!s.Pending());
      return false;
    }
    Require(*n > 0 && *n <= cap);
    out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return true;
}

// Any frame: what comes out must be sound.
void FuzzSplit(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::size_t cap = std::size_t{data[0]} << 8 | data[1];
  const Bytes frame(data + 2, data + size);
  std::vector<Bytes> segs;
  const bool whole = SplitAll(frame, cap, segs);
  if (segs.empty()) return;
  trusted::VirtioNetHdr hdr;
  std::memcpy(&hdr, frame.data(), sizeof hdr);
  const Bytes packet(frame.begin() + trusted::kVirtioNetHdrSize, frame.end());
  if ((hdr.gso_type & ~trusted::kVnetGsoEcn) == trusted::kVnetGsoNone) {
    Require(segs.size() == 1 && segs[0].size() == packet.size());
    // Only the checksum field may change.
    Bytes got = segs[0];
    if (hdr.flags & trusted::kVnetNeedsCsum) {
      std::fill_n(got.begin() + hdr.csum_start + hdr.csum_offset, 2, 0);
      Bytes want = packet;
      std::fill_n(want.begin() + hdr.csum_start + hdr.csum_offset, 2, 0);
      Require(got == want);
    } else {
      Require(got == packet);
    }
    return;
  }
  const Layout head = TcpLayout(packet);
  Require(head.headers > 0);
  Bytes payload;
  for (const Bytes& s : segs) {
    const Layout l = TcpLayout(s);
    Require(l.headers == head.headers && l.v4 == head.v4);
    Require(s.size() > l.headers || s.size() == packet.size());
    Require(l.v4 ? Get16(&s[2]) == s.size() : Get16(&s[4]) + 40u == s.size());
    Require(ChecksumsHold(s, l));
    Require(Get32(&s[l.l4 + 4]) == Get32(&packet[l.l4 + 4]) + static_cast<std::uint32_t>(payload.size()));
    payload.insert(payload.end(), s.begin() + static_cast<std::ptrdiff_t>(l.headers), s.end());
  }
  if (whole) Require(payload == Bytes(packet.begin() + static_cast<std::ptrdiff_t>(head.headers), packet.end()));
}

// A run of packets made from the input. Each is two length bytes and its
// bytes; a flag byte first says what the harness repairs, so merges happen:
// lengths in the IP header, sequence numbers following on, checksums.
std::vector<Bytes> Packets(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> out;
  if (size < 1) return out;
  const std::uint8_t repair = data[0];
  std::size_t i = 1;
  std::uint32_t nextSeq = 0;
  while (i + 2 <= size && out.size() < 100) {
    const std::size_t len = std::min<std::size_t>(Get16(data + i), size - i - 2);
    Bytes p(data + i + 2, data + i + 2 + len);
    i += 2 + len;
    const Layout l = TcpLayout(p);
    if (l.headers > 0) {
      if (repair & 1) Put16(&p[l.v4 ? 2 : 4], l.v4 ? p.size() : p.size() - 40);
      if (repair & 2) {
        if (!out.empty()) Put32(&p[l.l4 + 4], nextSeq);
        nextSeq = Get32(&p[l.l4 + 4]) + static_cast<std::uint32_t>(p.size() - l.headers);
      }
      if (repair & 4) FixChecksums(p, l);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Bytes a segment of a super-packet cannot keep from the packet it came from.
void MaskUnkept(Bytes& p, const Layout& l) {
  if (l.v4) std::fill_n(p.begin() + 4, 2, 0);
  if (l.v4) std::fill_n(p.begin() + 10, 2, 0);
  std::fill_n(p.begin() + static_cast<std::ptrdiff_t>(l.l4 + 16), 4, 0);
}

void FuzzCoalesce(const std::uint8_t* data, std::size_t size) {
  const std::vector<Bytes> packets = Packets(data, size);
  if (packets.empty()) return;
  std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  trusted::OffloadCoalescer c;
  const std::size_t n = c.Take(views);
  Require(n >= 1 && n <= packets.size());
  Bytes frame;
  for (const iovec& v : c.Pieces()) {
    const auto* b = static_cast<const std::uint8_t*>(v.iov_base);
    frame.insert(frame.end(), b, b + v.iov_len);
  }
  Require(frame.size() <= trusted::kMaxOffloadFrame);
  std::vector<Bytes> back;
  if (packets[0].empty()) {
    Require(n == 1);
    return;
  }
  Require(SplitAll(frame, trusted::kMaxOffloadFrame, back));
  Require(back.size() == n);
  if (n == 1) {
    Require(back[0] == packets[0]);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Layout l = TcpLayout(back[i]);
    Require(l.headers > 0 && ChecksumsHold(back[i], l));
    // A merge makes every checksum afresh, whatever the originals held.
    Bytes got = back[i];
    Bytes want = packets[i];
    MaskUnkept(got, l);
    MaskUnkept(want, l);
    Require(got == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the direction.
  if (size < 1 || size > trusted::kMaxOffloadFrame + 64) return 0;
  if (data[0] & 1) {
    FuzzCoalesce(data + 1, size - 1);
  } else {
    FuzzSplit(data + 1, size - 1);
  }
  return 0;
}
