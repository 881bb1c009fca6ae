#pragma once

// Member lookup and typed reads with the protocol's decoding rules: an exact
// name is preferred, other letter cases are accepted, absent or null leaves
// the field empty, and a member of the wrong JSON type fails the whole value.
// Internal to vpnipc; keeps nlohmann out of the public headers.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace caldrix::agent_protocol::detail {

using Json = nlohmann::json;

// Parses `text` as one JSON value whose nesting is bounded.
Result<Json> ParseBounded(std::string_view text);
// Parses a record's raw text: it must be an object (or null for an empty one).
Result<Json> ParseRecord(std::string_view raw, std::string_view recordName);

const Json* Member(const Json& obj, std::string_view name);

Status ReadString(const Json& obj, std::string_view name, std::string& out);
Status ReadUint64(const Json& obj, std::string_view name, std::uint64_t& out);
Status ReadInt(const Json& obj, std::string_view name, std::int64_t& out);
Status ReadBool(const Json& obj, std::string_view name, std::optional<bool>& out);
Status ReadStrings(const Json& obj, std::string_view name, std::vector<std::string>& out);
// Keeps the member's JSON text; null or absent leaves `out` empty.
Status ReadRaw(const Json& obj, std::string_view name, std::string& out);

}  // namespace caldrix::agent_protocol::detail
