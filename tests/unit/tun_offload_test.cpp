/*
 * Tests OffloadSplitter and OffloadCoalescer, which convert between one frame, a VirtioNetHdr
 * followed by a TCP super-packet or a packet with a partial checksum, and separate finished
 * packets. Reset checks a frame and prepares it; while Pending is true, Next writes the next
 * finished packet into the caller's buffer. Take merges a run of consecutive segments of one flow
 * from the front of a list, and Pieces gives the resulting frame. Packets are built byte by byte
 * and checked against textbook sums, and coalesced frames are split again to show the original
 * segments come back.
 */
#include "trusted/linux/tun_offload.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/textbook_sums.hpp"

namespace caldrix::trusted {
namespace {

using Bytes = std::vector<std::uint8_t>;

using caldrix::testing::Fold;
using caldrix::testing::Get16;
using caldrix::testing::Get32;
using caldrix::testing::Put16;
using caldrix::testing::WordSum;

// The sum over the pseudo-header: what a valid TCP/UDP checksum folds to
// 0xffff together with the segment.
std::uint32_t PseudoSum(const Bytes& pkt, bool v4, std::uint8_t proto, std::size_t l4_len) {
  // IPv4 addresses sit at byte 12 (8 bytes), IPv6 addresses at byte 8 (32 bytes); the protocol and
  // the TCP or UDP length complete the pseudo-header.
  std::uint32_t sum = v4 ? WordSum(&pkt[12], 8) : WordSum(&pkt[8], 32);
  // Left unfolded; callers either fold it or pass it as the starting sum of WordSum.
  return sum + proto + static_cast<std::uint32_t>(l4_len);
}

// Builds the splitter's input: the header's raw bytes, in host order, followed by the packet.
Bytes Frame(std::uint8_t flags, std::uint8_t gso_type, std::uint16_t gso_size, std::uint16_t csum_start,
            std::uint16_t csum_offset, const Bytes& packet) {
  VirtioNetHdr h{};
  h.flags = flags;
  h.gso_type = gso_type;
  h.hdr_len = 0;  // a hint only; the splitter reads the headers themselves
  h.gso_size = gso_size;
  h.csum_start = csum_start;
  h.csum_offset = csum_offset;
  Bytes f(sizeof h);
  std::memcpy(f.data(), &h, sizeof h);
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

Bytes Payload(std::size_t n) {
  Bytes v(n);
  // The i >> 8 term shifts each 256-byte block, so unlike i * 7 alone the pattern does not repeat
  // and a misplaced block of payload shows.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  return v;
}

constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr std::uint32_t kSeq = 0xfffff000;  // wraps inside the super-packet
constexpr std::uint16_t kIpId = 0xfffe;     // wraps too

// A super-packet as the kernel hands it over: 32-byte TCP header (timestamp
// option), stale lengths, a checksum field that is not the final one.
Bytes TcpSuperPacket(bool v4, std::size_t payload, std::uint8_t flags) {
  // 20 bytes of IPv4 header without options or the 40-byte fixed IPv6 header, then 32 bytes of TCP
  // header.
  const std::size_t ip = v4 ? 20 : 40;
  Bytes p(ip + 32);
  if (v4) {
    // Version 4 with a five-word header, DF set, TTL 64 and protocol 6; total length and header
    // checksum stay zero for the splitter to fill.
    p[0] = 0x45;
    Put16(&p[4], kIpId);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addrs[8] = {10, 1, 2, 3, 10, 1, 9, 9};
    std::memcpy(&p[12], addrs, 8);
  } else {
    // Version 6, next header 6, hop limit 64; the payload length stays zero and the addresses are
    // 32 distinct bytes.
    p[0] = 0x60;
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 32; ++i) p[8 + i] = static_cast<std::uint8_t>(0x20 + i);
  }
  std::uint8_t* t = &p[ip];
  // Port 40000 to 5201, then the sequence number written as two 16-bit halves.
  Put16(t, 40000);
  Put16(t + 2, 5201);
  Put16(t + 4, kSeq >> 16);
  Put16(t + 6, kSeq & 0xffff);
  // Data offset 8 words, that is a 32-byte TCP header.
  t[12] = 8 << 4;
  t[13] = flags;
  Put16(t + 14, 512);
  // Window 512 and a placeholder checksum the splitter must overwrite.
  Put16(t + 16, 0xdead);
  t[20] = t[21] = 1;  // NOP NOP timestamp
  t[22] = 8;
  t[23] = 10;
  const Bytes data = Payload(payload);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Drains the splitter into separate buffers of room bytes; a failed or empty Next ends the loop so
// a splitter that stays Pending cannot hang the test. The 2048-byte default holds the largest
// segment here, 20 + 32 + 1368 = 1420 bytes.
std::vector<Bytes> SplitAll(OffloadSplitter& s, std::size_t room = 2048) {
  std::vector<Bytes> out;
  while (s.Pending()) {
    Bytes buf(room);
    auto n = s.Next(buf);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
    if (!n || *n == 0) break;
    buf.resize(*n);
    out.push_back(std::move(buf));
  }
  return out;
}

struct TsoCase {
  const char* name;
  bool v4;
  std::size_t payload;
  std::uint16_t mss;
  std::size_t segments;
  friend void PrintTo(const TsoCase& c, std::ostream* os) { *os << c.name; }
};

class TsoSplitTest : public ::testing::TestWithParam<TsoCase> {};

TEST_P(TsoSplitTest, SegmentsAreWhatTheKernelWouldHaveSent) {
  const auto& c = GetParam();
  const std::size_t ip = c.v4 ? 20 : 40;
  // All four flags are set so each segment shows which it keeps: ACK on every one, CWR on the
  // first, FIN and PSH on the last.
  const Bytes super = TcpSuperPacket(c.v4, c.payload, kAck | kPsh | kFin | kCwr);
  // csum_start points at the TCP header and csum_offset 16 at its checksum field.
  const auto frame = Frame(kVnetNeedsCsum,
                           c.v4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6, c.mss,
                           static_cast<std::uint16_t>(ip), 16, super);
  OffloadSplitter s;
  ASSERT_TRUE(s.Reset(frame).has_value());
  const auto segs = SplitAll(s);
  ASSERT_EQ(segs.size(), c.segments);

  Bytes joined;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    const Bytes& g = segs[i];
    ASSERT_GE(g.size(), ip + 32);
    const std::size_t tcp_len = g.size() - ip;
    if (c.v4) {
      // Each IPv4 segment gets its own total length, and its IP ID counts up from 0xfffe and
      // wraps: the third segment carries 0x0000.
      EXPECT_EQ(Get16(&g[2]), g.size());
      EXPECT_EQ(Get16(&g[4]), static_cast<std::uint16_t>(kIpId + i));
      // A header with a correct checksum folds to 0xffff in ones' complement.
      EXPECT_EQ(Fold(WordSum(g.data(), 20)), 0xffff) << "IPv4 header checksum";
    } else {
      // The IPv6 payload length counts only the TCP header and data, not the 40-byte fixed header.
      EXPECT_EQ(Get16(&g[4]), tcp_len);
    }
    const std::uint8_t* t = &g[ip];
    // The sequence advances by mss per segment modulo 2^32; in v4_largest the fourth segment
    // starts at 0xfffff000 + 3 × 1368, which wraps to 0x00000008.
    EXPECT_EQ(Get32(t + 4), static_cast<std::uint32_t>(kSeq + i * c.mss));
    const bool last = i + 1 == segs.size();
    EXPECT_EQ(t[13] & (kFin | kPsh), last ? (kFin | kPsh) : 0);
    EXPECT_EQ(t[13] & kCwr, i == 0 ? kCwr : 0);
    EXPECT_EQ(t[13] & kAck, kAck);
    EXPECT_EQ(Fold(WordSum(t, tcp_len, PseudoSum(g, c.v4, 6, tcp_len))), 0xffff) << "TCP checksum";
    // What no segment may change: addresses, ports, ack, window, options.
    const std::size_t addrs = c.v4 ? 12 : 8;
    // The comparison starts at the addresses, byte 12 in IPv4 or 8 in IPv6, and runs to the end of
    // the IP header.
    EXPECT_EQ(0, std::memcmp(&g[addrs], &super[addrs], ip - addrs)) << "addresses";
    EXPECT_EQ(0, std::memcmp(t, &super[ip], 4)) << "ports";
    EXPECT_EQ(0, std::memcmp(t + 8, &super[ip + 8], 4)) << "ack";
    EXPECT_EQ(0, std::memcmp(t + 14, &super[ip + 14], 2)) << "window";
    EXPECT_EQ(0, std::memcmp(t + 20, &super[ip + 20], 12)) << "options";
    // Only the last segment may be shorter than mss.
    if (!last) {
      EXPECT_EQ(g.size() - ip - 32, c.mss);
    }
    joined.insert(joined.end(), g.begin() + static_cast<std::ptrdiff_t>(ip + 32), g.end());
  }
  // The payloads in order must rebuild the super-packet's data byte for byte.
  EXPECT_EQ(joined, Payload(c.payload));
}

// Counts follow ceil(payload / mss): 3017 bytes at 1000 give 3 full segments and 17 bytes;
// v4_largest holds 65483 bytes, a full 65535-byte packet less 52 header bytes, which is 47
// segments of 1368 and 1187 bytes left, so 48.
INSTANTIATE_TEST_SUITE_P(Cases, TsoSplitTest,
                         ::testing::Values(TsoCase{"v4_ragged_tail", true, 3 * 1000 + 17, 1000, 4},
                                           TsoCase{"v4_exact_multiple", true, 2 * 1368, 1368, 2},
                                           TsoCase{"v4_one_short_segment", true, 100, 1368, 1},
                                           TsoCase{"v4_largest", true, 65535 - 52, 1368, 48},
                                           TsoCase{"v6_ragged_tail", false, 5 * 1348 + 1, 1348, 6},
                                           TsoCase{"v6_odd_mss", false, 999, 333, 3}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Without segmentation the kernel may still leave the checksum to us: the
// field holds the pseudo-header's sum, the rest must be added.
TEST(OffloadSplitterTest, CompletesAPartialChecksumAndLeavesOtherPacketsAlone) {
  // Lengths 0 to 3 and 1371 cover even and odd data, so the sum must handle a trailing lone byte.
  for (std::size_t data_len : {0u, 1u, 2u, 3u, 1371u}) {
    SCOPED_TRACE("data " + std::to_string(data_len));
    // An IPv4 UDP datagram: 20-byte IP header, 8-byte UDP header, then the data.
    Bytes p(28 + data_len);
    p[0] = 0x45;
    Put16(&p[2], p.size());
    p[9] = 17;
    const std::uint8_t addrs[8] = {10, 1, 2, 3, 10, 1, 0, 1};
    std::memcpy(&p[12], addrs, 8);
    // The header checksum is summed while its field is still zero, then stored complemented.
    Put16(&p[10], static_cast<std::uint16_t>(~Fold(WordSum(p.data(), 20))));
    Put16(&p[20], 5353);
    Put16(&p[22], 53);
    Put16(&p[24], 8 + data_len);
    for (std::size_t i = 0; i < data_len; ++i) p[28 + i] = static_cast<std::uint8_t>(0xa5 ^ i);
    // The UDP checksum field gets the folded pseudo-header sum, uncomplemented: the partial state
    // that csum_start and csum_offset ask the splitter to complete.
    Put16(&p[26], Fold(PseudoSum(p, true, 17, 8 + data_len)));

    OffloadSplitter s;
    // csum_start 20 is the UDP header, csum_offset 6 its checksum field.
    const Bytes partial = Frame(kVnetNeedsCsum, kVnetGsoNone, 0, 20, 6, p);
    ASSERT_TRUE(s.Reset(partial).has_value());
    auto segs = SplitAll(s);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(Fold(WordSum(&segs[0][20], 8 + data_len, PseudoSum(segs[0], true, 17, 8 + data_len))), 0xffff);
    // Every byte before the checksum field, 0 to 25, must be untouched.
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + 26, segs[0].begin()));

    // Without kVnetNeedsCsum there is nothing to complete; the same splitter, reset again after
    // draining, returns the packet as it came.
    const Bytes finished = Frame(0, kVnetGsoNone, 0, 0, 0, p);
    ASSERT_TRUE(s.Reset(finished).has_value());
    segs = SplitAll(s);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], p) << "a finished packet passes unchanged";
  }
}

// Each case breaks one thing a split depends on; Reset must refuse it and leave nothing pending.
TEST(OffloadSplitterTest, RefusesFramesThatCannotBeSplit) {
  const Bytes tcp4 = TcpSuperPacket(true, 3000, kAck);
  const Bytes tcp6 = TcpSuperPacket(false, 3000, kAck);
  Bytes bad_offset = tcp4;
  // 4 words is 16 bytes, below the 20 a TCP header needs.
  bad_offset[20 + 12] = 4 << 4;  // data offset below the minimum
  Bytes long_offset = TcpSuperPacket(true, 0, kAck);
  long_offset[20 + 12] = 15 << 4;  // 60-byte header in a 52-byte packet
  Bytes not_tcp = tcp4;
  // Protocol 17 under a TCP segmentation type.
  not_tcp[9] = 17;
  Bytes short_ihl = tcp4;
  short_ihl[0] = 0x44;          // a 16-byte IPv4 header,
  short_ihl[16 + 12] = 5 << 4;  // behind which a TCP header would fit
  // "checksum field past the end" puts the 2-byte field at 90 + 9 = 99 in a 100-byte packet,
  // ending at 101; "shorter than the header" has 4 bytes, too few for a VirtioNetHdr.
  struct Case {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"header only", Frame(0, kVnetGsoNone, 0, 0, 0, {})},
      {"shorter than the header", Bytes(4)},
      {"checksum start past the end", Frame(kVnetNeedsCsum, 0, 0, 3000, 0, Bytes(100))},
      {"checksum field past the end", Frame(kVnetNeedsCsum, 0, 0, 90, 9, Bytes(100))},
      {"v4 type on a v6 packet", Frame(1, kVnetGsoTcpV4, 1000, 40, 16, tcp6)},
      {"v6 type on a v4 packet", Frame(1, kVnetGsoTcpV6, 1000, 20, 16, tcp4)},
      {"segmented UDP", Frame(1, kVnetGsoUdp, 1000, 20, 6, tcp4)},
      {"zero segment size", Frame(1, kVnetGsoTcpV4, 0, 20, 16, tcp4)},
      {"TCP data offset too small", Frame(1, kVnetGsoTcpV4, 1000, 20, 16, bad_offset)},
      {"TCP header past the end", Frame(1, kVnetGsoTcpV4, 1000, 20, 16, long_offset)},
      {"not TCP", Frame(1, kVnetGsoTcpV4, 1000, 20, 16, not_tcp)},
      {"IPv4 header below 20 bytes", Frame(1, kVnetGsoTcpV4, 1000, 20, 16, short_ihl)},
      {"truncated IPv6", Frame(1, kVnetGsoTcpV6, 1000, 40, 16, Bytes(tcp6.begin(), tcp6.begin() + 30))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OffloadSplitter s;
    EXPECT_FALSE(s.Reset(c.frame).has_value());
    EXPECT_FALSE(s.Pending());
  }
}

// The first segment needs 20 + 32 + 1000 = 1052 bytes, more than the 500 offered; Next fails and
// drops the other segments of the frame.
TEST(OffloadSplitterTest, ASegmentLargerThanTheBufferDropsTheRestOfTheFrame) {
  OffloadSplitter s;
  const Bytes super = Frame(1, kVnetGsoTcpV4, 1000, 20, 16, TcpSuperPacket(true, 3000, kAck));
  ASSERT_TRUE(s.Reset(super).has_value());
  Bytes small(500);
  EXPECT_FALSE(s.Next(small).has_value());
  EXPECT_FALSE(s.Pending());

  // A 600-byte packet with no offload at all fails the same way, and Reset still works after the
  // earlier failure.
  const Bytes whole = Frame(0, 0, 0, 0, 0, Bytes(600, 0x45));
  ASSERT_TRUE(s.Reset(whole).has_value());
  EXPECT_FALSE(s.Next(small).has_value());
  EXPECT_FALSE(s.Pending());
}

// Segments as the kernel would have sent them: a super-packet cut by the
// splitter (valid checksums, consecutive sequence numbers and IP IDs).
std::vector<Bytes> Segments(bool v4, std::size_t payload, std::uint16_t mss, std::uint8_t flags = kAck | kPsh) {
  const Bytes frame = Frame(kVnetNeedsCsum, v4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6, mss, v4 ? 20 : 40, 16,
                            TcpSuperPacket(v4, payload, flags));
  OffloadSplitter s;
  EXPECT_TRUE(s.Reset(frame).has_value());
  return SplitAll(s);
}

// Copies the pieces Pieces returns, in order, into the one frame they form.
Bytes Joined(std::span<const iovec> pieces) {
  Bytes out;
  for (const auto& piece : pieces) {
    const auto* p = static_cast<const std::uint8_t*>(piece.iov_base);
    out.insert(out.end(), p, p + piece.iov_len);
  }
  return out;
}

// How many packets each successive Take put into one frame.
std::vector<std::size_t> Runs(const std::vector<Bytes>& packets) {
  std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  std::span<const std::span<const std::uint8_t>> rest = views;
  OffloadCoalescer c;
  std::vector<std::size_t> runs;
  while (!rest.empty()) {
    // Take consumes from the front and returns how many packets it put in one frame; zero ends the
    // loop so an input it will not take cannot spin forever.
    const std::size_t n = c.Take(rest);
    if (n == 0) break;
    runs.push_back(n);
    rest = rest.subspan(n);
  }
  return runs;
}

TEST(OffloadCoalescerTest, AFlowMergedAndCutAgainIsTheSamePackets) {
  for (const bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    const std::uint16_t mss = v4 ? 1368 : 1348;
    // 3 × mss + 700 bytes gives three full segments and a 700-byte tail.
    const auto segs = Segments(v4, 3 * mss + 700, mss);
    ASSERT_EQ(segs.size(), 4u);
    std::vector<std::span<const std::uint8_t>> views(segs.begin(), segs.end());
    OffloadCoalescer c;
    ASSERT_EQ(c.Take(views), 4u);
    const Bytes frame = Joined(c.Pieces());

    VirtioNetHdr h;
    std::memcpy(&h, frame.data(), sizeof h);
    const std::size_t ip = v4 ? 20 : 40;
    EXPECT_EQ(h.flags, kVnetNeedsCsum);
    EXPECT_EQ(h.gso_type, v4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6);
    EXPECT_EQ(h.gso_size, mss);
    // hdr_len covers the IP header plus the 32-byte TCP header.
    EXPECT_EQ(h.hdr_len, ip + 32);
    EXPECT_EQ(h.csum_start, ip);
    EXPECT_EQ(h.csum_offset, 16);
    const Bytes super(frame.begin() + kVirtioNetHdrSize, frame.end());
    if (v4) {
      EXPECT_EQ(Fold(WordSum(super.data(), 20)), 0xffff) << "IPv4 header checksum";
    }

    // The kernel completes the checksum from csum_start: it must come out valid.
    const Bytes completed_frame = Frame(kVnetNeedsCsum, kVnetGsoNone, 0, h.csum_start, h.csum_offset, super);
    OffloadSplitter whole;
    ASSERT_TRUE(whole.Reset(completed_frame).has_value());
    // The whole super-packet, about four mss plus headers, needs far more than the 2048-byte
    // default.
    const auto completed = SplitAll(whole, 70000);
    ASSERT_EQ(completed.size(), 1u);
    const std::size_t tcp_len = super.size() - ip;
    EXPECT_EQ(Fold(WordSum(&completed[0][ip], tcp_len, PseudoSum(completed[0], v4, 6, tcp_len))), 0xffff);

    OffloadSplitter again;
    ASSERT_TRUE(again.Reset(frame).has_value());
    // Splitting the coalesced frame returns exactly the segments that went in.
    EXPECT_EQ(SplitAll(again), segs);
  }
}

TEST(OffloadCoalescerTest, OnlyConsecutiveSegmentsOfOneFlowAreMerged) {
  const auto flow = Segments(true, 4 * 1000, 1000, kAck);  // four full segments, no PSH
  ASSERT_EQ(flow.size(), 4u);
  // Each variant keeps valid checksums, so that only the rule its case
  // names can keep it apart.
  const auto rechecksum = [](Bytes& p) {
    // The field is zeroed first so its old value is not part of the new sum.
    Put16(&p[10], 0);
    Put16(&p[10], static_cast<std::uint16_t>(~Fold(WordSum(p.data(), 20))));
    const std::size_t tcp_len = p.size() - 20;
    Put16(&p[20 + 16], 0);
    Put16(&p[20 + 16], static_cast<std::uint16_t>(~Fold(WordSum(&p[20], tcp_len, PseudoSum(p, true, 6, tcp_len)))));
  };
  // Copies segment i, applies the change, and recomputes both checksums.
  const auto with = [&](std::size_t i, auto change) {
    Bytes p = flow[i];
    change(p);
    rechecksum(p);
    return p;
  };
  // Byte 60 lies in the payload, past the 52 header bytes.
  const auto damaged = [&](std::size_t i) {
    Bytes p = flow[i];
    p[60] ^= 0x5a;  // a payload byte, checksums left as they were
    return p;
  };
  const auto tcp_flags = [](std::uint8_t f) { return [f](Bytes& p) { p[20 + 13] = f; }; };
  // The first 52 bytes of a segment are its headers alone; the copy below gets a matching length
  // and checksums.
  const Bytes pure_ack(flow[1].begin(), flow[1].begin() + 52);
  Bytes pure_ack_len = pure_ack;
  Put16(&pure_ack_len[2], 52);
  rechecksum(pure_ack_len);
  Bytes udp = flow[1];
  udp[9] = 17;
  // short_middle drops 500 bytes but keeps the old total length; short_fixed gives the same bytes
  // a matching length and checksums.
  const Bytes short_middle(flow[1].begin(), flow[1].end() - 500);
  Bytes short_fixed = short_middle;
  Put16(&short_fixed[2], short_fixed.size());
  rechecksum(short_fixed);
  // runs lists what each Take merged: {2, 1, 2} means the pure ACK stays alone between two merged
  // pairs, and {2, 1} after a short or PSH segment means it closed a run of two.
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<std::size_t> runs;
  } cases[] = {
      {"one flow in order", flow, {4}},
      {"a gap in the sequence", {flow[0], flow[2], flow[3]}, {1, 2}},
      {"out of order", {flow[1], flow[0]}, {1, 1}},
      {"a pure ACK between", {flow[0], flow[1], pure_ack_len, flow[2], flow[3]}, {2, 1, 2}},
      {"PSH ends the run", {with(0, tcp_flags(kAck | kPsh)), flow[1]}, {1, 1}},
      {"PSH may close it", {flow[0], with(1, tcp_flags(kAck | kPsh)), flow[2]}, {2, 1}},
      {"FIN goes alone", {flow[0], with(1, tcp_flags(kAck | kFin)), flow[2]}, {1, 1, 1}},
      {"CWR goes alone", {with(0, tcp_flags(kAck | kCwr)), flow[1]}, {1, 1}},
      {"another port", {flow[0], with(1, [](Bytes& p) { p[20 + 1] ^= 1; })}, {1, 1}},
      {"another ack", {flow[0], with(1, [](Bytes& p) { p[20 + 11] ^= 1; })}, {1, 1}},
      {"another window", {flow[0], with(1, [](Bytes& p) { p[20 + 15] ^= 1; })}, {1, 1}},
      {"another timestamp", {flow[0], with(1, [](Bytes& p) { p[20 + 31] ^= 1; })}, {1, 1}},
      {"another TTL", {flow[0], with(1, [](Bytes& p) { p[8] ^= 1; })}, {1, 1}},
      {"not TCP", {flow[0], udp}, {1, 1}},
      {"a short segment ends the run", {flow[0], short_fixed, flow[2]}, {2, 1}},
      {"IPv4 length not the packet's", {flow[0], short_middle}, {1, 1}},
      {"a fragment", {with(0, [](Bytes& p) { p[6] |= 0x20; }), flow[1]}, {1, 1}},
      // The kernel merges nothing with a flag but DF; merged, the bit would be lost.
      {"the reserved IPv4 flag", {flow[0], with(1, [](Bytes& p) { p[6] |= 0x80; })}, {1, 1}},
      // Authenticated before it gets here: a stale checksum is the sender's
      // own, and the merged packet's checksums are made afresh.
      {"a stale TCP checksum merges", {flow[0], damaged(1), flow[2]}, {3}},
      {"a stale first TCP checksum merges", {damaged(0), flow[1], flow[2]}, {3}},
      {"a stale IPv4 header checksum merges", {flow[0], [&] {
                                                 // One bit of the IPv4 header checksum flipped,
                                                 // everything else kept.
                                                 Bytes p = flow[1];
                                                 p[10] ^= 1;
                                                 return p;
                                               }()},
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Runs(c.packets), c.runs);
  }
}

TEST(OffloadCoalescerTest, ASuperPacketStaysWithinWhatOneIpPacketAndTheKernelAllow) {
  // 48 segments of 1368 bytes would exceed 65535 bytes; 100 of 100 bytes
  // exceed the 64 the kernel merges itself.
  EXPECT_EQ(Runs(Segments(true, 48 * 1368, 1368, kAck)), (std::vector<std::size_t>{47, 1}));
  // 100 segments of 100 bytes: a run stops at 64 and the remaining 36 form the next.
  EXPECT_EQ(Runs(Segments(false, 100 * 100, 100, kAck)), (std::vector<std::size_t>{64, 36}));
  // With nothing to take, Runs never calls Take.
  EXPECT_EQ(Runs({}), std::vector<std::size_t>{});
}

}  // namespace
}  // namespace caldrix::trusted
