#pragma once

// Parsing a line or a record with the protocol's bounds, and reading its
// fields with the shared rules and the protocol's error wording.
// Internal to agent_protocol; keeps nlohmann out of the public headers.

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.hpp"
#include "core/json_fields.hpp"

namespace caldrix::agent_protocol::detail {

using Json = nlohmann::json;

// Parses `text` as one JSON value whose nesting is bounded.
Result<Json> ParseBounded(std::string_view text);

// A reader of `obj` (an object, or null for an empty one) whose errors read
// "cannot unmarshal ... into ...".
JsonFieldReader Reader(const Json& obj, std::string_view recordName);

}  // namespace caldrix::agent_protocol::detail
