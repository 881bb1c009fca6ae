/*
 * Parses protocol JSON and reads typed members out of objects. ParseBounded scans the text for
 * nesting depth before handing it to nlohmann, and turns parse exceptions into Fail results;
 * ParseRecord adds the check that the value is an object. Every Read function goes through Member,
 * so an absent or null member returns Ok and leaves the output untouched. A present member of the
 * wrong JSON type returns an error worded by WrongType.
 */
#include "agent_protocol/json_fields.hpp"

#include "core/text.hpp"

namespace caldrix::agent_protocol::detail {
namespace {

// Deeper values than this never occur in the protocol; refusing them keeps a
// hostile line from driving recursive code.
constexpr int kMaxDepth = 32;

std::string TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "null";
  }
}

std::unexpected<Error> WrongType(const Json& j, std::string_view name, std::string_view want) {
  return Fail("cannot unmarshal " + TypeName(j) + " into field \"" + std::string(name) +
              "\" of type " + std::string(want));
}

// Counts brackets outside string literals and tracks backslash escapes, so \" does not end a
// string. E.g. 33 nested '[' fail here before any parse. Closers only lower the count; unbalanced
// text is left for the parser.
Status CheckDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return Fail("exceeded max depth");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return Ok();
}

// nlohmann prefixes its messages with "[json.exception.…] ".
std::string CleanMessage(const char* what) {
  std::string_view s(what);
  if (!s.empty() && s.front() == '[') {
    const auto end = s.find("] ");
    // E.g. "[json.exception.x] msg" becomes "msg"; a message without that shape is kept whole.
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

}  // namespace

Result<Json> ParseBounded(std::string_view text) {
  if (auto st = CheckDepth(text); !st) return Fail(st.error());
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(CleanMessage(e.what()));
  }
}

Result<Json> ParseRecord(std::string_view raw, std::string_view recordName) {
  // Empty text is refused before the parser sees it.
  if (raw.empty()) return Fail("unexpected end of JSON input");
  auto j = ParseBounded(raw);
  if (!j) return j;
  // A JSON null record decodes as an empty object, so every field keeps its default.
  if (j->is_null()) return Json::object();
  if (!j->is_object())
    return Fail("cannot unmarshal " + TypeName(*j) + " into " + std::string(recordName));
  return j;
}

const Json* Member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const auto exact = obj.find(std::string(name));
  // An exact key wins over case variants. Among case variants, the first in the object's iteration
  // order is taken. A null member counts as absent.
  if (exact != obj.end()) return exact->is_null() ? nullptr : &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (text::EqualFold(it.key(), name)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

Status ReadString(const Json& obj, std::string_view name, std::string& out) {
  const Json* m = Member(obj, name);
  if (!m) return Ok();
  if (!m->is_string()) return WrongType(*m, name, "string");
  out = m->get<std::string>();
  return Ok();
}

Status ReadUint64(const Json& obj, std::string_view name, std::uint64_t& out) {
  const Json* m = Member(obj, name);
  if (!m) return Ok();
  if (m->is_number_unsigned()) {
    out = m->get<std::uint64_t>();
    return Ok();
  }
  // Negative integers fail. nlohmann stores parsed non-negative numbers as unsigned, so this
  // branch covers non-negative values held as signed.
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(m->get<std::int64_t>());
    return Ok();
  }
  return WrongType(*m, name, "uint64");
}

Status ReadInt(const Json& obj, std::string_view name, std::int64_t& out) {
  const Json* m = Member(obj, name);
  if (!m) return Ok();
  // nlohmann also reports unsigned values as integers, so they are excluded here and range-checked
  // below. A float such as 1.0 fails both branches.
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<std::int64_t>();
    return Ok();
  }
  // E.g. 9223372036854775808 is above INT64_MAX and fails with a type error.
  if (m->is_number_unsigned() && m->get<std::uint64_t>() <= INT64_MAX) {
    out = static_cast<std::int64_t>(m->get<std::uint64_t>());
    return Ok();
  }
  return WrongType(*m, name, "int");
}

Status ReadBool(const Json& obj, std::string_view name, std::optional<bool>& out) {
  const Json* m = Member(obj, name);
  if (!m) return Ok();
  if (!m->is_boolean()) return WrongType(*m, name, "bool");
  out = m->get<bool>();
  return Ok();
}

Status ReadStrings(const Json& obj, std::string_view name, std::vector<std::string>& out) {
  const Json* m = Member(obj, name);
  if (!m) return Ok();
  if (!m->is_array()) return WrongType(*m, name, "[]string");
  // The list is built aside, so `out` keeps its old value when an element has the wrong type.
  std::vector<std::string> list;
  for (const auto& e : *m) {
    if (!e.is_string()) return WrongType(e, name, "string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

Status ReadRaw(const Json& obj, std::string_view name, std::string& out) {
  const Json* m = Member(obj, name);
  // This is a compact dump with no indentation, and invalid UTF-8 is replaced rather than thrown
  // on.
  if (m) out = m->dump(-1, ' ', false, Json::error_handler_t::replace);
  return Ok();
}

}  // namespace caldrix::agent_protocol::detail
