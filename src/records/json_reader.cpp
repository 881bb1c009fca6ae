/*
 * Gives the records' JSON reader its error wording and a reader for booleans sent as quoted text.
 * JsonReader hands Wording to its base reader to phrase type mismatches, and QuotedBool reports
 * through the base's Fail, so its errors are collected like the other fields' errors.
 */
#include "records/json_reader.hpp"

#include <string>

namespace caldrix::records {
namespace {

// By JsonWant.
constexpr std::string_view kWantNames[] = {
    "object", "string", "integer", "unsigned integer", "bool", "array of strings", "array"};

std::string Wording(const JsonMismatch& m) {
  const std::string head = "json: cannot decode " + std::string(m.got) + " into ";
  // A mismatch without a field names only the record, as in "json: cannot decode <got> into
  // ScheduleEntry".
  if (m.field.empty()) return head + std::string(m.record);
  return head + "field " + std::string(m.record) + "." + std::string(m.field) + " of type " +
         std::string(kWantNames[static_cast<int>(m.want)]);
}

}  // namespace

JsonReader::JsonReader(const nlohmann::json& j, std::string_view what)
    : JsonFieldReader(j, what, Wording) {}

void JsonReader::QuotedBool(std::string_view key, bool& out) {
  const nlohmann::json* v = Read(key);
  // When Read yields nothing, `out` keeps its prior value and nothing fails.
  if (v == nullptr) return;
  const std::string field = std::string(record()) + "." + std::string(key);
  if (!v->is_string()) {
    return Fail(Error::New("json: invalid use of string option: field " + field +
                           " must be a quoted bool, got " + std::string(JsonKind(*v))));
  }
  const auto& s = v->get_ref<const std::string&>();
  // Only the exact lower-case texts match; "True" or "1" fall through to the error.
  if (s == "true") {
    out = true;
  } else if (s == "false") {
    out = false;
  } else {
    Fail(Error::New("json: invalid use of string option: field " + field + " holds " + s));
  }
}

}  // namespace caldrix::records
