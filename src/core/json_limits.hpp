#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.hpp"

namespace caldrix {

// Nesting deeper than this is refused before any tree is built: copying or
// walking a deeper tree recursively can exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Scans `text` (without parsing it) and fails when arrays and objects nest
// more than `maxDepth` levels.
Status CheckJsonDepth(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// Parses JSON that came from outside: depth first, then the parser, whose
// exceptions become error values.
Result<nlohmann::json> ParseUntrustedJson(std::string_view text,
                                          std::size_t maxDepth = kMaxJsonDepth);

// Like nlohmann::json::parse(text, nullptr, false): a discarded value when
// the text is not JSON or nests too deeply.
nlohmann::json ParseOrDiscarded(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

}  // namespace caldrix
