#include "records/json_reader.hpp"

#include <limits>

#include "core/text.hpp"

namespace caldrix::records {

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

JsonReader::JsonReader(const nlohmann::json& j, std::string_view what) : j_(j), what_(what) {
  if (!j_.is_object() && !j_.is_null()) {
    err_ = Error::New("json: cannot decode " + std::string(JsonKind(j_)) + " into " + what_);
  }
}

const nlohmann::json* JsonReader::Find(std::string_view key) const {
  if (!j_.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  if (auto it = j_.find(std::string(key)); it != j_.end()) {
    found = &*it;
  } else {
    for (auto it2 = j_.begin(); it2 != j_.end(); ++it2) {
      if (text::EqualFold(it2.key(), key)) {
        found = &*it2;
        break;
      }
    }
  }
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

void JsonReader::SetError(Error e) {
  if (!err_) err_ = std::move(e);
}

void JsonReader::Mismatch(std::string_view key, std::string_view want,
                          const nlohmann::json& got) {
  SetError(Error::New("json: cannot decode " + std::string(JsonKind(got)) + " into field " +
                      what_ + "." + std::string(key) + " of type " + std::string(want)));
}

void JsonReader::String(std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Mismatch(key, "string", *v);
  out = v->get<std::string>();
}

void JsonReader::Int(std::string_view key, std::int64_t& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else {
    Mismatch(key, "integer", *v);
  }
}

void JsonReader::Bool(std::string_view key, bool& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return Mismatch(key, "bool", *v);
  out = v->get<bool>();
}

void JsonReader::QuotedBool(std::string_view key, bool& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_string()) {
    return SetError(Error::New("json: invalid use of string option: field " + what_ + "." +
                               std::string(key) + " must be a quoted bool, got " +
                               std::string(JsonKind(*v))));
  }
  const auto& s = v->get_ref<const std::string&>();
  if (s == "true") {
    out = true;
  } else if (s == "false") {
    out = false;
  } else {
    SetError(Error::New("json: invalid use of string option: field " + what_ + "." +
                        std::string(key) + " holds " + s));
  }
}

void JsonReader::StringList(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_array()) return Mismatch(key, "array of strings", *v);
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (!e.is_string()) return Mismatch(key, "array of strings", e);
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
}

Status JsonReader::Finish() const {
  if (err_) return Fail(*err_);
  return Ok();
}

}  // namespace caldrix::records
