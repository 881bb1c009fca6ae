#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/utils.hpp"
#include "core/text.hpp"
#include "osmanager/linux/command.hpp"
#include "osmanager/linux/drives.hpp"
#include "osmanager/linux/linux_manager.hpp"
#include "rclonerc/params.hpp"

// Shares mapped without the mount daemon: a user-level gio mount, linked at
// the drive's folder.
namespace caldrix::osmanager {
namespace {

namespace fs = std::filesystem;

// The folder where gvfs shows its mounts to ordinary programs.
fs::path gvfsRoot() {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return fs::path(r) / "gvfs";
  return fs::path("/run/user") / std::to_string(getuid()) / "gvfs";
}

}  // namespace

Status LinuxManager::mountLegacy(const std::string& shareUrl, const std::string& volumeName,
                                 const common::WDCCredentialStructure& credentials,
                                 const std::string& mountPoint) {
  // gio asks for the user, for SMB the domain, then the password.
  std::string answers = credentials.FakeUsername + "\n";
  if (rclonerc::isSmbURL(shareUrl)) answers += "\n";
  answers += credentials.FakePassword + "\n";
  const CommandResult r = execCommandCombinedOutput({"gio", "mount", shareUrl}, answers);
  if (!r.status)
    return Fail("mount error: " + r.status.error().Text() + " - output: " + r.output);

  std::string host = text::ToLower(utils::ExtractDomainFromURL(shareUrl));
  host = host.substr(0, host.find(':'));
  std::error_code ec;
  fs::path target;
  for (const auto& e : fs::directory_iterator(gvfsRoot(), ec)) {
    if (text::ToLower(e.path().filename().string()).find("host=" + host) != std::string::npos) {
      target = e.path();
      break;
    }
  }
  if (target.empty()) return Fail("mount error: the share is mounted but not visible in " + gvfsRoot().string());
  const fs::path link = DriveFolder(opts_.drivesRoot, mountPoint);
  fs::create_directories(link.parent_path(), ec);
  fs::remove(link, ec);  // an empty folder left from an earlier native mount
  fs::create_directory_symlink(target, link, ec);
  if (ec) return Fail("mount error: " + Error::FromCode(ec).Text());

  if (auto st = OpenVolumeInFileExplorer(mountPoint, "", ""); !st)
    return FailWrap("mounted but failed to open explorer", st.error());
  std::lock_guard lock(mountedVolumesMu_);
  mountedVolumes_.push_back({NormalizeDrive(mountPoint), volumeName, shareUrl});
  return Ok();
}

Status LinuxManager::unmountLegacy(const std::string& mountPoint) {
  const std::string drive = NormalizeDrive(mountPoint);
  std::optional<MountedVolume> found;
  {
    std::lock_guard lock(mountedVolumesMu_);
    const auto it = std::find_if(mountedVolumes_.begin(), mountedVolumes_.end(),
                                 [&](const MountedVolume& v) { return v.MountPath == drive; });
    if (it != mountedVolumes_.end()) {
      found = *it;
      mountedVolumes_.erase(it);
    }
  }
  std::error_code ec;
  const fs::path link = DriveFolder(opts_.drivesRoot, mountPoint);
  const fs::path target = fs::read_symlink(link, ec);
  fs::remove(link, ec);
  const std::string location = found ? found->URL : target.string();
  if (location.empty()) return Ok();
  const CommandResult r = execCommandCombinedOutput({"gio", "mount", "-u", location});
  if (!r.status)
    return Fail("error while unmounting " + mountPoint + ": " + r.status.error().Text() +
                "\nOutput: " + r.output);
  return Ok();
}

}  // namespace caldrix::osmanager
