#include "osmanager/linux/mountinfo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd_read.hpp"

namespace caldrix::osmanager {
namespace {

// Far above any real table; a table past them is cut, never read whole.
constexpr std::size_t kMaxTableBytes = 16u << 20;
constexpr std::size_t kMaxEntries = 100000;
constexpr std::size_t kMaxFields = 64;

// The kernel writes space, tab, newline and backslash in a field as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto oct = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      const int value = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      // Beyond one byte it is not an escape the kernel makes: keep it as text.
      if (value <= 0xFF) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size() && fields.size() <= kMaxFields) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view textIn) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < textIn.size() && out.size() < kMaxEntries) {
    std::size_t end = textIn.find('\n', pos);
    if (end == std::string_view::npos) end = textIn.size();
    const auto fields = fieldsOf(textIn.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mountpoint options [optional...] - fstype source superopts
    if (fields.size() > kMaxFields) continue;
    std::size_t sep = 6;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    if (fields.size() < 5 || sep + 2 >= fields.size()) continue;
    out.push_back({unescape(fields[4]), unescape(fields[sep + 1]), unescape(fields[sep + 2])});
  }
  return out;
}

Result<std::vector<MountEntry>> ReadMountInfo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailWrap("cannot read " + path, Error::FromErrno(errno));
  auto text = ReadFdUpTo(fd, kMaxTableBytes);
  ::close(fd);
  if (!text) return FailWrap("cannot read " + path, text.error());
  if (text->size() >= kMaxTableBytes) {
    // Only whole lines count; the cut one is dropped.
    text->resize(kMaxTableBytes);
    const auto lastLine = text->rfind('\n');
    text->resize(lastLine == std::string::npos ? 0 : lastLine + 1);
  }
  return ParseMountInfo(*text);
}

}  // namespace caldrix::osmanager
