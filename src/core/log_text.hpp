#pragma once

// The logger's text forms of attributes, for sinks of their own.

#include <string>

#include "core/logger.hpp"

namespace caldrix::log {

// The attributes alone as key=value text.
std::string FormatAttrsText(const Attrs& attrs);
// A value as plain text (an error as its text, a list as [a b]).
std::string ValueText(const Value& value);

}  // namespace caldrix::log
