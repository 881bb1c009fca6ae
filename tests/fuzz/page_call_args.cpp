// The page's bound-call arguments: positional texts, a log level and log
// attributes. Each helper takes any JSON the page sends, keeps every value
// it accepts exactly, and a record built from them stays one valid line in
// both log formats.
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "client/ui_call_args.hpp"
#include "core/json_limits.hpp"
#include "core/logger.hpp"
#include "fuzz_check.hpp"

namespace {

using caldrix::fuzz::Require;
using Json = nlohmann::json;
namespace log = caldrix::log;

void CheckText(const Json& args, std::size_t i) {
  const auto got = caldrix::client::Text(args, i);
  if (!args.is_array() || i >= args.size() || args[i].is_null()) {
    Require(got.has_value() && got->empty());
  } else if (args[i].is_string()) {
    Require(got.has_value() && *got == args[i].get<std::string>());
  } else {
    Require(!got.has_value() &&
            got.error().Text() == "argument " + std::to_string(i + 1) + " must be a string");
  }
}

// A whole number names the highest level at or below it, compared at full
// width; below Info is Debug.
log::Level ExpectedLevel(const Json& v) {
  if (v.is_number_unsigned()) {
    const std::uint64_t n = v.get<std::uint64_t>();
    if (n >= 8) return log::Level::Error;
    if (n >= 4) return log::Level::Warn;
    return log::Level::Info;
  }
  const std::int64_t n = v.get<std::int64_t>();
  if (n >= 8) return log::Level::Error;
  if (n >= 4) return log::Level::Warn;
  if (n >= 0) return log::Level::Info;
  return log::Level::Debug;
}

void CheckLevel(const Json& v) {
  const log::Level got = caldrix::client::LevelArg(v);
  if (v.is_number_integer()) {
    Require(got == ExpectedLevel(v));
  } else if (!v.is_string()) {
    Require(got == log::Level::Info);
  } else {
    Require(got == log::ParseLevel(v.get<std::string>()));
  }
}

bool FitsInt64(const Json& v) {
  return !v.is_number_unsigned() ||
         v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Every attribute keeps its key, its order and its value.
void CheckAttr(const log::Attr& attr, const std::string& key, const Json& value) {
  Require(attr.key == key);
  if (value.is_string()) {
    const auto* s = std::get_if<std::string>(&attr.value);
    Require(s != nullptr && *s == value.get<std::string>());
  } else if (value.is_boolean()) {
    const auto* b = std::get_if<bool>(&attr.value);
    Require(b != nullptr && *b == value.get<bool>());
  } else if (value.is_number_integer() && FitsInt64(value)) {
    const auto* n = std::get_if<std::int64_t>(&attr.value);
    Require(n != nullptr && Json(*n) == value);
  } else {
    const auto* s = std::get_if<std::string>(&attr.value);
    Require(s != nullptr && *s == value.dump());
  }
}

void CheckAttrs(const Json& v) {
  const log::Attrs attrs = caldrix::client::AttrsArg(v);
  if (!v.is_object()) {
    Require(attrs.empty());
    return;
  }
  Require(attrs.size() == v.size());
  std::size_t i = 0;
  for (const auto& [key, value] : v.items()) CheckAttr(attrs[i++], key, value);

  // The page's keys and values reach both log sinks: neither may break a
  // line or make the JSON line unreadable.
  const log::Record record{{}, log::Level::Info, "page", attrs};
  Require(caldrix::ParseOrDiscarded(log::FormatJson(record)).is_object());
  const std::string textLine = log::FormatText(record);
  Require(textLine.find_first_of("\r\n") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json value = caldrix::ParseOrDiscarded(caldrix::fuzz::AsText(data, size));
  if (value.is_discarded()) return 0;
  // Bound calls always get an array of arguments; Log reads level, message
  // and attributes from it.
  if (value.is_array()) {
    for (std::size_t i = 0; i <= value.size(); ++i) CheckText(value, i);
    if (!value.empty()) CheckLevel(value[0]);
    if (value.size() > 2) CheckAttrs(value[2]);
  } else {
    CheckText(value, 0);
  }
  CheckLevel(value);
  CheckAttrs(value);
  return 0;
}
