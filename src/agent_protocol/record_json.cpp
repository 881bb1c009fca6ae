#include "agent_protocol/record_json.hpp"

namespace caldrix::agent_protocol::detail {
namespace {

// Deeper values than this never occur in the protocol; refusing them keeps a
// hostile line from driving recursive code.
constexpr int kMaxDepth = 32;

// By JsonWant; one element of a []string wants a string.
constexpr std::string_view kWantNames[] = {"object", "string",   "int",  "uint64",
                                           "bool",   "[]string", "array"};

std::string Wording(const JsonMismatch& m) {
  const std::string head = "cannot unmarshal " + std::string(m.got) + " into ";
  if (m.field.empty()) return head + std::string(m.record);
  return head + "field \"" + std::string(m.field) + "\" of type " +
         std::string(m.inList ? "string" : kWantNames[static_cast<int>(m.want)]);
}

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

JsonFieldReader Reader(const Json& obj, std::string_view recordName) {
  return JsonFieldReader(obj, recordName, Wording);
}

}  // namespace caldrix::agent_protocol::detail
