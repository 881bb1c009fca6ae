/*
 * Reads the members of outside JSON objects into caller fields. JsonMember finds a member by exact
 * name, then in any letter case, and treats null as absent. Every JsonFieldReader read goes
 * through Read, which returns nothing once a failure is kept, so only the first error survives for
 * Finish to report. Fields are assigned only on success.
 */
#include "core/json_fields.hpp"

#include <limits>

#include "core/text.hpp"

namespace caldrix {

std::string_view JsonKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

const nlohmann::json* JsonMember(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  if (const auto exact = obj.find(std::string(name)); exact != obj.end()) {
    found = &*exact;
  } else {
    // The fallback takes the first case-folded match in the object's iteration order.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (text::EqualFold(it.key(), name)) {
        found = &*it;
        break;
      }
    }
  }
  // An exact member that is null hides any other spelling, because the fold search never runs, and
  // it is then reported as absent.
  return found != nullptr && !found->is_null() ? found : nullptr;
}

JsonFieldReader::JsonFieldReader(const nlohmann::json& obj, std::string_view record,
                                 JsonWording wording)
    : obj_(obj), record_(record), wording_(wording) {
  // A null record reads as an empty object, since JsonMember finds nothing in it. Any other
  // non-object fails with an empty field name.
  if (!obj_.is_object() && !obj_.is_null()) {
    err_ = Error::New(wording_(JsonMismatch{record_, "", JsonWant::kObject, JsonKind(obj_)}));
  }
}

void JsonFieldReader::Fail(Error e) {
  if (!err_) err_ = std::move(e);
}

void JsonFieldReader::Mismatched(std::string_view key, JsonWant want, const nlohmann::json& got,
                                 bool inList) {
  Fail(Error::New(wording_(JsonMismatch{record_, key, want, JsonKind(got), inList})));
}

void JsonFieldReader::String(std::string_view key, std::string& out) {
  const nlohmann::json* v = Read(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Mismatched(key, JsonWant::kString, *v);
  out = v->get<std::string>();
}

void JsonFieldReader::Int(std::string_view key, std::int64_t& out) {
  const nlohmann::json* v = Read(key);
  if (v == nullptr) return;
  // nlohmann stores a non-negative integer as unsigned and also counts it as an integer, hence the
  // exclusion here. An unsigned value up to INT64_MAX converts, while 9223372036854775808 or 1.5
  // fails as a mismatch.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else {
    Mismatched(key, JsonWant::kInteger, *v);
  }
}

void JsonFieldReader::Uint(std::string_view key, std::uint64_t& out) {
  const nlohmann::json* v = Read(key);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else {
    Mismatched(key, JsonWant::kUnsigned, *v);
  }
}

void JsonFieldReader::Bool(std::string_view key, bool& out) {
  const nlohmann::json* v = Read(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return Mismatched(key, JsonWant::kBool, *v);
  out = v->get<bool>();
}

void JsonFieldReader::Bool(std::string_view key, std::optional<bool>& out) {
  bool value = false;
  // Checking presence first keeps an absent member from setting the optional to false. ok() then
  // stops a mismatched value from being stored.
  if (Read(key) == nullptr) return;
  Bool(key, value);
  if (ok()) out = value;
}

void JsonFieldReader::StringList(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = Read(key);
  if (v == nullptr) return;
  if (!v->is_array()) return Mismatched(key, JsonWant::kStringList, *v);
  // Elements collect in a temporary, so a bad element leaves out unchanged and is reported as one
  // list element.
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (!e.is_string()) return Mismatched(key, JsonWant::kStringList, e, true);
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
}

void JsonFieldReader::Raw(std::string_view key, std::string& out) {
  if (const nlohmann::json* v = Read(key))
    out = v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status JsonFieldReader::Finish() const {
  // Returns a copy of the kept error, so Finish may be called more than once.
  if (err_) return caldrix::Fail(*err_);
  return Ok();
}

}  // namespace caldrix
