#pragma once

#include <string>

#include "core/error.hpp"

namespace caldrix::trusted {

// A WireGuard key as the portal sends it (base64 of 32 bytes) in the
// 64-character lower-case hexadecimal form the engine's configuration uses.
Result<std::string> WGKeyBase64ToHex(const std::string& key);

}  // namespace caldrix::trusted
