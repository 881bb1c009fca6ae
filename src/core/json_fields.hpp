#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

// Reading the members of a JSON object from outside: an exact name is
// preferred and other letter cases are accepted, absent or null leaves the
// field as it was, and a member of the wrong JSON type fails the whole value.
namespace caldrix {

// The type name used in decoding errors ("string", "number", ...).
std::string_view JsonKind(const nlohmann::json& j);

// The member `name` of `obj`, or nullptr when `obj` is no object or the
// member is absent or null.
const nlohmann::json* JsonMember(const nlohmann::json& obj, std::string_view name);

// What a read wanted of a member.
enum class JsonWant { kObject, kString, kInteger, kUnsigned, kBool, kStringList, kArray };

// A value of the wrong JSON type, as a reader's wording receives it.
struct JsonMismatch {
  std::string_view record;
  std::string_view field;  // empty: the record itself is no object
  JsonWant want;
  std::string_view got;  // JsonKind of the offending value
  bool inList = false;   // the offender is one element of a list member
};

// Each family of records words its decoding errors its own way.
using JsonWording = std::string (*)(const JsonMismatch&);

// Reads the fields of one object (or null, read as an empty object). The
// first failure is kept and ends the reading: later reads change nothing.
class JsonFieldReader {
 public:
  JsonFieldReader(const nlohmann::json& obj, std::string_view record, JsonWording wording);

  void String(std::string_view key, std::string& out);
  // Any integer that fits; a fraction or a larger number fails.
  void Int(std::string_view key, std::int64_t& out);
  // Any integer from 0 that fits.
  void Uint(std::string_view key, std::uint64_t& out);
  void Bool(std::string_view key, bool& out);
  void Bool(std::string_view key, std::optional<bool>& out);
  void StringList(std::string_view key, std::vector<std::string>& out);
  // The member's JSON text; invalid UTF-8 in it is replaced.
  void Raw(std::string_view key, std::string& out);

  // A list whose elements `decode` reads; its failure names the field.
  template <typename T, typename Decode>
  void List(std::string_view key, std::vector<T>& out, Decode&& decode) {
    const nlohmann::json* v = Read(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Mismatched(key, JsonWant::kArray, *v);
    std::vector<T> items;
    for (const auto& e : *v) {
      Result<T> item = decode(e);
      if (!item) return Fail(Error::Wrap("field \"" + std::string(key) + "\"", item.error()));
      items.push_back(std::move(*item));
    }
    out = std::move(items);
  }

  // The member under `key` whatever failed before.
  const nlohmann::json* Find(std::string_view key) const { return JsonMember(obj_, key); }
  // The member under `key` for the caller to read itself, or nullptr once a
  // read failed.
  const nlohmann::json* Read(std::string_view key) const { return err_ ? nullptr : Find(key); }
  std::string_view record() const { return record_; }
  bool ok() const { return !err_; }
  // Keeps `e` unless an earlier failure was kept.
  void Fail(Error e);
  void Mismatched(std::string_view key, JsonWant want, const nlohmann::json& got,
                  bool inList = false);
  Status Finish() const;

 private:
  const nlohmann::json& obj_;
  std::string record_;
  JsonWording wording_;
  std::optional<Error> err_;
};

}  // namespace caldrix
