#pragma once

// Network-order fields and Internet checksums computed the textbook way
// (16-bit big-endian words), apart from the offloads' word-at-a-time sum:
// what the offload tests and the offload fuzz harness check against.

#include <cstddef>
#include <cstdint>

namespace caldrix::testing {

inline std::uint32_t WordSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += std::uint32_t(p[n - 1]) << 8;
  return sum;
}
inline std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t Get32(const std::uint8_t* p) { return std::uint32_t(Get16(p)) << 16 | Get16(p + 2); }
inline void Put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace caldrix::testing
