#pragma once

// Wire layout of the four message types and the byte-order helpers for them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace caldrix::wg {

enum MessageType : std::uint32_t {
  kMessageInitiation = 1,
  kMessageResponse = 2,
  kMessageCookieReply = 3,
  kMessageTransport = 4,
};

constexpr std::size_t kInitiationSize = 148;
constexpr std::size_t kResponseSize = 92;
constexpr std::size_t kCookieReplySize = 64;
constexpr std::size_t kTransportHeaderSize = 16;
constexpr std::size_t kTransportMinSize = kTransportHeaderSize + 16;
// The largest datagram the engine handles: a 64 KiB packet plus overhead.
constexpr std::size_t kMaxMessageSize = 65535;
constexpr std::size_t kTimestampSize = 12;

using Tai64n = std::array<std::uint8_t, kTimestampSize>;

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t LoadLe64(const std::uint8_t* p) {
  return std::uint64_t(LoadLe32(p)) | std::uint64_t(LoadLe32(p + 4)) << 32;
}
inline void StoreLe64(std::uint8_t* p, std::uint64_t v) {
  StoreLe32(p, static_cast<std::uint32_t>(v));
  StoreLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Offsets inside an initiation (type, reserved, sender, ephemeral, static,
// timestamp, mac1, mac2).
namespace init_off {
constexpr std::size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116,
                      kMac2 = 132;
}
// Offsets inside a response (type, sender, receiver, ephemeral, empty, macs).
namespace resp_off {
constexpr std::size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60,
                      kMac2 = 76;
}
// Offsets inside a cookie reply (type, receiver, nonce, sealed cookie).
namespace cookie_off {
constexpr std::size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
// Offsets inside a transport message (type, receiver, counter, sealed data).
namespace data_off {
constexpr std::size_t kReceiver = 4, kCounter = 8, kPayload = 16;
}

}  // namespace caldrix::wg
