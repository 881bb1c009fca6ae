/*
 * Guards the parsing of outside JSON with a cheap scan of bracket nesting before any tree is
 * built. Both parse helpers run CheckJsonDepth first.
 */
#include "core/json_limits.hpp"

namespace caldrix {

Status CheckJsonDepth(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // An escaped character, including \", never ends a string, and brackets inside strings are
      // not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // With maxDepth 64, the 65th unclosed '[' or '{' fails.
        if (++depth > maxDepth) {
          return Fail("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
        }
        break;
      case ']':
      case '}':
        // Stray closers never take the depth below zero; the parser rejects unbalanced text.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Ok();
}

Result<nlohmann::json> ParseUntrustedJson(std::string_view text, std::size_t maxDepth) {
  if (auto depth = CheckJsonDepth(text, maxDepth); !depth) return Fail(depth.error());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

nlohmann::json ParseOrDiscarded(std::string_view text, std::size_t maxDepth) {
  // Too-deep text yields the same discarded value as a syntax error.
  if (!CheckJsonDepth(text, maxDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace caldrix
