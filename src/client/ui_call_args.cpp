#include "client/ui_call_args.hpp"

#include <cstdint>
#include <limits>

namespace caldrix::client {

using nlohmann::json;

namespace {

// An unsigned number above the int64 range would wrap to a negative value.
bool FitsInt64(const json& v) {
  return !v.is_number_unsigned() ||
         v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

Result<std::string> Text(const json& args, std::size_t i) {
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return std::string();
  if (!args[i].is_string()) {
    return Fail("argument " + std::to_string(i + 1) + " must be a string");
  }
  return args[i].get<std::string>();
}

log::Level LevelArg(const json& v) {
  if (v.is_string()) return log::ParseLevel(v.get<std::string>());
  if (!v.is_number_integer()) return log::Level::Info;
  // Compared at full width: narrowing to int first would wrap 2^32 round to
  // Info and a huge unsigned number to a negative one.
  const auto atLeast = [&v](log::Level level) {
    const auto bound = static_cast<std::int64_t>(level);
    if (v.is_number_unsigned()) return bound <= 0 || v.get<std::uint64_t>() >= static_cast<std::uint64_t>(bound);
    return v.get<std::int64_t>() >= bound;
  };
  for (const log::Level level : {log::Level::Error, log::Level::Warn, log::Level::Info}) {
    if (atLeast(level)) return level;
  }
  return log::Level::Debug;
}

log::Attrs AttrsArg(const json& v) {
  log::Attrs attrs;
  if (!v.is_object()) return attrs;
  for (const auto& [key, value] : v.items()) {
    if (value.is_string()) {
      attrs.emplace_back(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      attrs.emplace_back(key, value.get<bool>());
    } else if (value.is_number_integer() && FitsInt64(value)) {
      attrs.emplace_back(key, value.get<std::int64_t>());
    } else {
      attrs.emplace_back(key, value.dump());
    }
  }
  return attrs;
}

}  // namespace caldrix::client
