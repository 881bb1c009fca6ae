#pragma once

#include <string>
#include <string_view>

namespace caldrix::url {

// Percent-encodes every byte except the unreserved ones (letters, digits,
// "-_.~") and those in `keep`; a space becomes '+' when `spaceAsPlus`.
std::string PercentEncode(std::string_view s, std::string_view keep = "", bool spaceAsPlus = false);

// A value of a URL query ("a b/c" -> "a+b%2Fc").
inline std::string QueryEscape(std::string_view s) { return PercentEncode(s, "", true); }

}  // namespace caldrix::url
