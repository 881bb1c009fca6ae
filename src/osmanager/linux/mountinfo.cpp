#include "osmanager/linux/mountinfo.hpp"

#include <fstream>
#include <sstream>

#include "core/text.hpp"

namespace caldrix::osmanager {
namespace {

// Mount fields escape space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto oct = [](char c) { return c >= '0' && c <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view textIn) {
  std::vector<MountEntry> out;
  for (const std::string& line : text::Split(textIn, '\n')) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; in >> f;) fields.push_back(f);
    // id parent major:minor root mountpoint options [optional...] - fstype source superopts
    std::size_t sep = 6;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    if (fields.size() < 5 || sep + 2 >= fields.size()) continue;
    out.push_back({unescape(fields[4]), unescape(fields[sep + 1]), unescape(fields[sep + 2])});
  }
  return out;
}

Result<std::vector<MountEntry>> ReadMountInfo(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseMountInfo(ss.str());
}

}  // namespace caldrix::osmanager
