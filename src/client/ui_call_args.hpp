#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.hpp"
#include "core/logger.hpp"

// The page's bound-call arguments turned into values. The page is outside
// input: every helper accepts any JSON and never throws.
namespace caldrix::client {

// A positional text argument; a missing or null one (or no argument list
// at all) is empty, like an omitted argument on the page. Anything else
// fails.
Result<std::string> Text(const nlohmann::json& args, std::size_t i);

// A log level: a level name, or a whole number read as the highest level at
// or below it (below Info is Debug). Anything else is Info.
log::Level LevelArg(const nlohmann::json& v);

// The page's attributes, in the order they arrive; values that are neither
// text, flag nor a whole number that fits in 64 signed bits are kept as
// their JSON text.
log::Attrs AttrsArg(const nlohmann::json& v);

}  // namespace caldrix::client
