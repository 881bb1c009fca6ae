// The mount table reader (/proc/self/mountinfo, where any user's FUSE mount
// shows with names of their choosing). Each line stands alone: the table
// reads as its lines read one by one. Each entry written back the way the
// kernel escapes fields reads back unchanged.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "osmanager/linux/mountinfo.hpp"

namespace {

namespace os = caldrix::osmanager;
using caldrix::fuzz::Require;

bool Same(const std::vector<os::MountEntry>& a, const std::vector<os::MountEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.mountPoint == y.mountPoint && x.fsType == y.fsType && x.source == y.source;
  });
}

// Space, tab, newline and backslash as the kernel writes them: \ooo.
std::string KernelEscape(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const auto u = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + (u >> 6));
      out += static_cast<char>('0' + ((u >> 3) & 7));
      out += static_cast<char>('0' + (u & 7));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string table = caldrix::fuzz::Expand(data, size);
  const auto entries = os::ParseMountInfo(table);

  std::vector<os::MountEntry> byLine;
  std::size_t pos = 0;
  while (pos <= table.size()) {
    std::size_t end = table.find('\n', pos);
    if (end == std::string::npos) end = table.size();
    for (auto& e : os::ParseMountInfo(std::string_view(table).substr(pos, end - pos))) byLine.push_back(e);
    pos = end + 1;
  }
  Require(Same(entries, byLine));

  std::string written;
  for (const auto& e : entries) {
    Require(!e.mountPoint.empty() && !e.fsType.empty() && !e.source.empty());
    written += "36 35 98:0 / " + KernelEscape(e.mountPoint) + " rw,noatime shared:1 - " + KernelEscape(e.fsType) +
               " " + KernelEscape(e.source) + " rw\n";
  }
  Require(Same(os::ParseMountInfo(written), entries));
  return 0;
}
