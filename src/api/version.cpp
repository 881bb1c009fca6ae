/*
 * Orders dotted version strings numerically, component by component, and tests a version against
 * an inclusive range. Each side is split on dots, and each piece is read as a signed 64-bit
 * number, with anything unreadable counting as 0.
 */
#include "api/version.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

namespace caldrix::api {
namespace {

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    // Empty pieces are kept: "1..2" gives "1", "", "2", and "" gives one empty piece, which reads
    // as 0.
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A signed decimal with an optional sign; anything else reads as 0 and a
// value beyond 64 bits as the nearest limit.
std::int64_t Component(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  std::int64_t v = 0;
  // from_chars takes a leading '-' but not '+', so "+7" is parsed from its digits and "-7" is
  // parsed whole.
  const std::string_view full = negative ? s : digits;
  const auto [end, ec] = std::from_chars(full.data(), full.data() + full.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // For example, "99999999999999999999" gives the int64 maximum instead of 0.
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc() || end != full.data() + full.size()) return 0;
  return v;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  const auto pa = SplitDots(a);
  const auto pb = SplitDots(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < pa.size() ? Component(pa[i]) : 0;
    const std::int64_t y = i < pb.size() ? Component(pb[i]) : 0;
    // The first differing component decides: "1.2.9" against "1.3" stops at 2 < 3 and returns -1.
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

bool isVersionInRange(std::string_view version, std::string_view min, std::string_view max) {
  return compareVersions(version, min) >= 0 && compareVersions(version, max) <= 0;
}

}  // namespace caldrix::api
