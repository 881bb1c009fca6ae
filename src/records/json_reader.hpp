#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace caldrix::records {

// Reads the fields of one JSON object the way the browser's records are
// read: keys matched without regard to case (an exact match wins), unknown
// keys and JSON null ignored, the first value of a wrong type recorded as
// the decoding error.
class JsonReader {
 public:
  // `what` names the record in error texts, e.g. "Browser2ClientWDCBody".
  JsonReader(const nlohmann::json& j, std::string_view what);

  void String(std::string_view key, std::string& out);
  void Int(std::string_view key, std::int64_t& out);
  void Bool(std::string_view key, bool& out);
  // A boolean carried as the JSON string "true" or "false".
  void QuotedBool(std::string_view key, bool& out);
  void StringList(std::string_view key, std::vector<std::string>& out);

  template <typename T>
  void List(std::string_view key, std::vector<T>& out,
            const std::function<Result<T>(const nlohmann::json&)>& decode) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Mismatch(key, "array", *v);
    std::vector<T> items;
    for (const auto& e : *v) {
      auto item = decode(e);
      if (!item) return SetError(Error::Wrap(std::string("field \"") + std::string(key) + "\"", item.error()));
      items.push_back(std::move(*item));
    }
    out = std::move(items);
  }

  // The value under `key` (case-insensitive), or nullptr when absent or null.
  const nlohmann::json* Find(std::string_view key) const;
  Status Finish() const;

 private:
  void Mismatch(std::string_view key, std::string_view want, const nlohmann::json& got);
  void SetError(Error e);

  const nlohmann::json& j_;
  std::string what_;
  std::optional<Error> err_;
};

// The JSON type name used in decoding errors ("string", "number", ...).
std::string_view JsonKind(const nlohmann::json& j);

}  // namespace caldrix::records
