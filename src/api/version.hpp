#pragma once

#include <string_view>

namespace caldrix::api {

// Compares dotted versions component by component; missing components count
// as 0, so "3.0.2" equals "3.0.2.0" and "3.10" is above "3.9". Returns -1, 0 or 1.
int compareVersions(std::string_view a, std::string_view b);
// min <= version <= max under compareVersions.
bool isVersionInRange(std::string_view version, std::string_view min, std::string_view max);

}  // namespace caldrix::api
