/*
 * Builds minimal IPv4 packets for the engine's TUN side: a 20-byte header without options, with
 * all multi-byte fields big-endian through Put16. Udp and IcmpEcho build their own header and
 * checksum first, then wrap the result with Ipv4. Checksum's optional starting sum lets Udp fold
 * in its pseudo-header.
 */
#pragma once

// Hand-built IPv4 packets (ICMP echo, UDP) for driving the engine's TUN side.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace caldrix::wg::testing {

using Ip4 = std::array<std::uint8_t, 4>;

inline Ip4 ParseIp4(const std::string& text) {
  Ip4 a{};
  // If the text does not parse, inet_pton fails and the address stays 0.0.0.0.
  inet_pton(AF_INET, text.c_str(), a.data());
  return a;
}

inline std::uint16_t Checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  // This is the one's-complement sum of big-endian 16-bit words. An odd last byte is padded with a
  // zero low byte. Carries are folded back in before the sum is inverted.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

inline std::vector<std::uint8_t> Ipv4(const Ip4& src, const Ip4& dst, std::uint8_t proto,
                                      const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> p(20 + payload.size());
  // 0x45 means version 4 with a header length of 5 words, that is 20 bytes and no options.
  p[0] = 0x45;
  Put16(&p[2], static_cast<std::uint16_t>(p.size()));
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // The checksum covers only the 20 header bytes and is taken while its own field is still zero.
  Put16(&p[10], Checksum(p.data(), 20));
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

inline std::vector<std::uint8_t> IcmpEcho(const Ip4& src, const Ip4& dst, std::uint16_t id, std::uint16_t seq,
                                          const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> icmp(8 + data.size());
  // Type 8 is an echo request; code and checksum stay zero until the checksum is computed over the
  // whole ICMP message below.
  icmp[0] = 8;
  Put16(&icmp[4], id);
  Put16(&icmp[6], seq);
  std::copy(data.begin(), data.end(), icmp.begin() + 8);
  Put16(&icmp[2], Checksum(icmp.data(), icmp.size()));
  return Ipv4(src, dst, 1, icmp);
}

inline std::vector<std::uint8_t> Udp(const Ip4& src, const Ip4& dst, std::uint16_t sport, std::uint16_t dport,
                                     const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> udp(8 + data.size());
  Put16(&udp[0], sport);
  Put16(&udp[2], dport);
  Put16(&udp[4], static_cast<std::uint16_t>(udp.size()));
  std::copy(data.begin(), data.end(), udp.begin() + 8);
  // The pseudo-header sum is source, destination, protocol 17 and UDP length, added to the UDP
  // checksum as the starting value.
  std::uint32_t pseudo = 0;
  for (int i = 0; i < 4; i += 2) pseudo += std::uint32_t(src[i]) << 8 | src[i + 1];
  for (int i = 0; i < 4; i += 2) pseudo += std::uint32_t(dst[i]) << 8 | dst[i + 1];
  pseudo += 17 + static_cast<std::uint32_t>(udp.size());
  std::uint16_t sum = Checksum(udp.data(), udp.size(), pseudo);
  // In UDP over IPv4 a transmitted 0 means "no checksum", so a computed 0 is sent as 0xffff.
  Put16(&udp[6], sum == 0 ? 0xffff : sum);
  return Ipv4(src, dst, 17, udp);
}

// Bytes 0..n-1 of a pattern that differs per `seed`.
inline std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  // (i * 31) & 0xff repeats every 256 bytes; adding i >> 8 shifts each 256-byte block by one. For
  // example, n = 3 with seed 1 gives 7, 38, 69.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + (i >> 8)) & 0xff);
  return v;
}

}  // namespace caldrix::wg::testing
