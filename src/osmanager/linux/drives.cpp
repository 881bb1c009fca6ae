/*
 * Maps drive letters of the form "X:" to folders under a drives root, and picks letters that are
 * still free. NormalizeDrive turns user input into the canonical "X:". DriveFolder builds root/X
 * from that result. ChooseDrives walks C to Z and skips any letter whose folder is already among
 * the given mount points.
 */
#include "osmanager/linux/drives.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "core/text.hpp"
#include "core/xdg_dirs.hpp"

namespace caldrix::osmanager {

std::string NormalizeDrive(std::string_view drive) {
  std::string_view d = text::TrimSpace(drive);
  if (d.ends_with('\\') || d.ends_with('/')) d.remove_suffix(1);
  if (d.ends_with(':')) d.remove_suffix(1);
  if (d.size() != 1 || !std::isalpha(static_cast<unsigned char>(d[0]))) return {};
  return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])))) + ":";
}

std::string DriveFolder(const std::string& root, std::string_view drive) {
  const std::string d = NormalizeDrive(drive);
  // Anything but one letter could name a path outside the drives root.
  if (d.empty()) return {};
  return (std::filesystem::path(root) / d.substr(0, 1)).string();
}

std::string DefaultDrivesRoot() {
  if (const char* v = std::getenv("CALDRIX_DRIVES_DIR"); v && *v) return v;
  return (std::filesystem::path(UserHome().value_or(TempDir())) / "CaldrixDrives").string();
}

DriveLetters ChooseDrives(const std::string& root, const std::set<std::string>& mountPoints,
                         int count) {
  DriveLetters out;
  // With count 2 and root/C already in mountPoints, C is skipped, D: and E: are taken, and the
  // check at the top of the next pass stops the loop.
  for (char c = 'C'; c <= 'Z'; ++c) {
    if (count > 0 && static_cast<int>(out.drives.size()) >= count) break;
    const std::string drive = std::string(1, c) + ":";
    if (mountPoints.contains(DriveFolder(root, drive))) continue;
    out.drives.push_back(drive);
  }
  if (count > 0 && static_cast<int>(out.drives.size()) < count) {
    out.error = Error::New("not enough available drive letters found (found " +
                           std::to_string(out.drives.size()) + ", requested " +
                           std::to_string(count) + ")");
  }
  return out;
}

}  // namespace caldrix::osmanager
