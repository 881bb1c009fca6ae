#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/command.hpp"
#include "osmanager/linux/drives.hpp"
#include "osmanager/linux/gvfs.hpp"
#include "osmanager/linux/linux_manager.hpp"

// Shares mapped without the mount daemon: a user-level gio mount, linked at
// the drive's folder.
namespace caldrix::osmanager {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kGvfsViewWait{10};

std::vector<std::string> entryNames(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) names.push_back(e.path().filename().string());
  return names;
}

}  // namespace

Status LinuxManager::mountLegacy(const std::string& shareUrl, const std::string& volumeName,
                                 const records::WDCCredentialStructure& credentials,
                                 const std::string& mountPoint) {
  const std::string location = GioLocationFor(shareUrl);
  const process::CommandResult r = process::execCommandCombinedOutput(
      {"gio", "mount", location},
      GioAnswers(location, credentials.FakeUsername, credentials.FakePassword));
  const fs::path root = GvfsRoot();
  auto folder = FindGvfsFolder(entryNames(root), location);
  // gvfsd-fuse learns of a new mount from the mount tracker after gio has
  // returned: give the folder a moment to appear.
  const auto deadline = std::chrono::steady_clock::now() + kGvfsViewWait;
  while (r.status && !folder && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    folder = FindGvfsFolder(entryNames(root), location);
  }
  // gio refuses a location it already shows (another share of the same
  // server, or the user's own mount); that mount serves this drive too.
  if (!r.status && !folder)
    return Fail("mount error: " + r.status.error().Text() + " - output: " + r.output);
  if (!folder) return Fail("mount error: the share is mounted but not visible in " + root.string());

  const fs::path target = root / *folder;
  const fs::path link = DriveFolder(opts_.drivesRoot, mountPoint);
  if (link.empty()) return Fail("mount error: not a drive letter: " + mountPoint);
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  fs::remove(link, ec);  // an empty folder left from an earlier native mount
  fs::create_directory_symlink(target, link, ec);
  if (ec) return Fail("mount error: " + Error::FromCode(ec).Text());

  if (auto st = OpenVolumeInFileExplorer(mountPoint, "", ""); !st)
    return FailWrap("mounted but failed to open explorer", st.error());
  const std::string mountFolder = (root / folder->substr(0, folder->find('/'))).string();
  std::lock_guard lock(mountedVolumesMu_);
  mountedVolumes_.push_back({NormalizeDrive(mountPoint), volumeName, location, mountFolder});
  return Ok();
}

Status LinuxManager::unmountLegacy(const std::string& mountPoint) {
  const std::string drive = NormalizeDrive(mountPoint);
  std::optional<MountedVolume> found;
  bool shared = false;
  {
    std::lock_guard lock(mountedVolumesMu_);
    const auto it = std::find_if(mountedVolumes_.begin(), mountedVolumes_.end(),
                                 [&](const MountedVolume& v) { return v.MountPath == drive; });
    if (it != mountedVolumes_.end()) {
      found = *it;
      mountedVolumes_.erase(it);
      shared = std::any_of(mountedVolumes_.begin(), mountedVolumes_.end(),
                           [&](const MountedVolume& v) { return v.MountFolder == found->MountFolder; });
    }
  }
  std::error_code ec;
  const fs::path link = DriveFolder(opts_.drivesRoot, mountPoint);
  // Never remove anything but a drive's own link below the drives root.
  if (link.empty()) return Fail("unmount error: not a drive letter: " + mountPoint);
  const fs::path target = fs::read_symlink(link, ec);
  fs::remove(link, ec);
  // Another drive still shows the same user-level mount: keep it.
  if (shared) return Ok();
  const std::string location = found ? found->URL : target.string();
  if (location.empty()) return Ok();
  const process::CommandResult r = process::execCommandCombinedOutput({"gio", "mount", "-u", location});
  if (!r.status)
    return Fail("error while unmounting " + mountPoint + ": " + r.status.error().Text() +
                "\nOutput: " + r.output);
  return Ok();
}

void LinuxManager::unmountAllLegacy() {
  std::vector<MountedVolume> volumes;
  {
    std::lock_guard lock(mountedVolumesMu_);
    volumes = mountedVolumes_;
  }
  for (const auto& v : volumes) {
    if (auto st = unmountLegacy(v.MountPath); !st)
      log(log::Level::Error, st.error().Text(), {{"error", st.error()}});
  }
}

}  // namespace caldrix::osmanager
