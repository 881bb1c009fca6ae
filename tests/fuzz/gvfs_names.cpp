// gvfs's mount names (the entries of its FUSE root, as gio mounted them)
// matched against a share's location. The first line of the input is the
// share URL, every further line one entry. A match is an entry, or a folder
// below one that never climbs out of it.
#include <algorithm>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "osmanager/linux/gvfs.hpp"

namespace {

using caldrix::fuzz::Require;
namespace os = caldrix::osmanager;

bool InsideEntry(const std::string& folder, const std::vector<std::string>& entries) {
  const std::size_t slash = folder.find('/');
  const std::string entry = folder.substr(0, slash);
  if (std::find(entries.begin(), entries.end(), entry) == entries.end()) return false;
  if (slash == std::string::npos) return true;
  for (const std::string& part : caldrix::text::Split(std::string_view(folder).substr(slash + 1), '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(caldrix::fuzz::AsText(data, size));
  auto lines = caldrix::text::Split(input, '\n');
  if (lines.empty()) return 0;
  const std::string url = lines.front();
  // Directory entries: never empty, never holding a slash or NUL.
  std::vector<std::string> entries;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty() && lines[i].find_first_of(std::string("/\0", 2)) == std::string::npos) entries.push_back(lines[i]);
  }
  const std::string location = os::GioLocationFor(url);
  const auto folder = os::FindGvfsFolder(entries, location);
  if (folder) Require(InsideEntry(*folder, entries) && folder->find('\0') == std::string::npos);
  // The location itself names the share: an http(s) URL becomes dav(s).
  const std::string lower = caldrix::text::ToLower(caldrix::text::TrimSpace(url));
  if (lower.starts_with("https://")) Require(caldrix::text::ToLower(location).starts_with("davs://"));
  if (lower.starts_with("http://")) Require(caldrix::text::ToLower(location).starts_with("dav://"));
  return 0;
}
