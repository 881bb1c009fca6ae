#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers shared by every module.
namespace caldrix::text {

std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Appends s as a JSON string literal (quotes and escapes included).
void AppendJsonString(std::string& out, std::string_view s);
// s in double quotes with \", \\, \n, \r, \t and \xNN for every other byte
// outside printable ASCII: the "%q" of error texts.
std::string Quote(std::string_view s);
// True when a key=value text value must be quoted to stay one token.
bool NeedsQuoting(std::string_view s);
// Go's duration text: "1.5s", "2m0s", "150ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

std::string HexEncode(std::string_view bytes);

}  // namespace caldrix::text
