#pragma once

#include <string>
#include <string_view>

namespace caldrix::agent_protocol {

// A text in double quotes with backslash escapes for quotes, backslashes and
// control bytes, as error messages quote outside values.
std::string Quote(std::string_view s);

}  // namespace caldrix::agent_protocol
