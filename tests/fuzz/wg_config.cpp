// The engine's key=value configuration text: it parses in full or is
// refused, and what it accepts stays within the stated bounds.
#include <cctype>
#include <string>

#include "fuzz_check.hpp"
#include "wg/uapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using caldrix::fuzz::Require;
  namespace wg = caldrix::wg;
  const std::string_view text = caldrix::fuzz::AsText(data, size);
  auto config = wg::ParseConfig(text);
  if (config) {
    Require(text.size() <= wg::kMaxConfigSize);
    Require(config->peers.size() <= wg::kMaxPeers);
    for (const auto& peer : config->peers) {
      Require(peer.allowed_ips.size() <= wg::kMaxAllowedIpsPerPeer);
      for (const auto& prefix : peer.allowed_ips) (void)prefix;
    }
  }
  if (auto key = wg::KeyFromHex(text)) {
    const std::string hex = wg::ToHex(*key);
    Require(hex.size() == text.size());
    for (std::size_t i = 0; i < hex.size(); ++i)
      Require(hex[i] == std::tolower(static_cast<unsigned char>(text[i])));
  }
  return 0;
}
