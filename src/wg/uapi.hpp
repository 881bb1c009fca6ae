#pragma once

// The key=value configuration text ("set" body) parsed into operations, in
// full, before anything is applied. Error texts never carry a key's value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "wg/allowed_ips.hpp"
#include "wg/crypto.hpp"

namespace caldrix::wg {

// Bounds for text that may come from outside.
constexpr std::size_t kMaxConfigSize = 1 << 20;
constexpr std::size_t kMaxPeers = 1024;
constexpr std::size_t kMaxAllowedIpsPerPeer = 4096;

struct PeerConfig {
  Key public_key{};
  bool remove = false;
  bool update_only = false;
  std::optional<SecretKey> preshared_key;
  std::optional<std::string> endpoint;
  std::optional<std::uint16_t> persistent_keepalive;
  bool replace_allowed_ips = false;
  std::vector<IpPrefix> allowed_ips;
};

struct DeviceConfig {
  std::optional<SecretKey> private_key;  // all zeros removes the key
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  bool replace_peers = false;
  std::vector<PeerConfig> peers;
};

Result<DeviceConfig> ParseConfig(std::string_view text);

std::string ToHex(Bytes bytes);
Result<Key> KeyFromHex(std::string_view hex);

}  // namespace caldrix::wg
