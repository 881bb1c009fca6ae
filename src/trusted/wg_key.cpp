/*
 * Decodes a base64 WireGuard key, refuses any length but 32 bytes and returns the key as 64
 * hexadecimal characters, wrapping decoding errors.
 */
#include "trusted/wg_key.hpp"

#include "core/base64.hpp"
#include "core/text.hpp"

namespace caldrix::trusted {

Result<std::string> WGKeyBase64ToHex(const std::string& key) {
  auto raw = base64::Decode(key);
  if (!raw) return FailWrap("expected base64 (output of wg genkey/pubkey)", raw.error());
  if (raw->size() != 32) {
    return Fail("wrong key length: " + std::to_string(raw->size()) + " bytes (expected 32)");
  }
  return text::HexEncode(*raw);
}

}  // namespace caldrix::trusted
