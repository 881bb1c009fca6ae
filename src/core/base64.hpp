#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace caldrix::base64 {

// Standard alphabet with "=" padding.
std::string Encode(std::string_view bytes);
// Strict standard decoding: padding required, no white space, no stray bits.
Result<std::string> Decode(std::string_view text);

}  // namespace caldrix::base64
