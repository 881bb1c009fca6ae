#pragma once

#include <string>
#include <string_view>

namespace caldrix::p2p {

// `s` in double quotes with Go-style escapes (\", \\, \n, \r, \t, \xNN for
// every other byte outside printable ASCII): what "%q" prints in our texts.
std::string Quote(std::string_view s);

}  // namespace caldrix::p2p
