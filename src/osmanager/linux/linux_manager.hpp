#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/runtime_logger.hpp"
#include "osmanager/system_info.hpp"
#include "osmanager/linux/explorer.hpp"
#include "osmanager/linux/inventory.hpp"
#include "osmanager/os_manager.hpp"

namespace caldrix::rclonerc {
class Daemon;
}

namespace caldrix::osmanager {

struct MountedVolume {
  std::string MountPath;
  std::string VolumeName;
  std::string URL;  // what to unmount: the user-level mount is keyed by it
  std::string MountFolder;  // the user-level mount's folder; drives may share one
};

// Where the manager finds things; the defaults are the machine's.
struct LinuxManagerOptions {
  std::string envType = "production";
  std::string appName;
  log::RuntimeLogger* logger = nullptr;
  std::string drivesRoot;  // empty: CALDRIX_DRIVES_DIR or ~/CaldrixDrives
  std::string rclonePath;  // empty: found next to the program or on PATH
  std::string cacheDir;    // empty: the user's cache folder
  std::string mountInfoPath = "/proc/self/mountinfo";
  std::shared_ptr<FileManager> fileManager;  // empty: the desktop's
  bool fallbackMode = false;
  std::string sharedFoldersReason;
  bool elevated = false;
  ClientCertPaths clientCert;
};

// The host-integration object on Linux.
class LinuxManager : public osmanager::OsManager {
 public:
  LinuxManager(LinuxManagerOptions options, osmanager::CommonSystemInfo sysInfo);
  ~LinuxManager() override;

  Status CleanupRcloneProcesses() override;
  Status ExtractAllInfo() override;
  DriveLetters FindNextAvailableDriveLetters(int count) override;
  Result<std::string> FindNextAvailableDriveLetter();
  std::map<std::string, std::string> GetHeaderBasicInfo() override;
  Result<bool> IsWebDAVMounted(const std::string& shareUrl, const std::string& volumeName) override;
  Status MountWebDavVolume(const std::string& uuid, const std::string& objId,
                           const ShareOwner& owner, const std::string& shareUrl,
                           const std::string& volumeName,
                           const records::WDCCredentialStructure& credentials,
                           const std::string& mountPoint, const std::string& secret) override;
  Status OpenFileInFileExplorer(const std::string& filePath) override;
  Status OpenVolumeInFileExplorer(const std::string& volume, const std::string& directory,
                                  const std::string& fileName) override;
  void SetErrorCallback(ErrorCallback callback) override;
  SharedFoldersState SharedFoldersStatus() override;
  Result<std::string> ToJSON(const std::string& secret) override;
  void UnmountAllWebDavVolume() override;
  Status UnmountWebDavVolume(const std::string& mountPoint) override;
  std::optional<rclonerc::UploadStats> PendingUploads(const std::string& drive) override;

  // The client certificate pair handed to the mount daemon.
  void SetClientCertPaths(ClientCertPaths paths);
  const osmanager::CommonSystemInfo& SysInfo() const { return sysInfo_; }
  bool FallbackMode() const { return opts_.fallbackMode; }
  const std::string& DrivesRoot() const { return opts_.drivesRoot; }
  // The daemon, once a native mount created it; for inspection.
  rclonerc::Daemon* DaemonForTesting();

 private:
  // Lazily unmounts every rclone mount under the drives root; only for when
  // no daemon of ours is alive to own them.
  void detachDeadMounts();
  // Lazily unmounts `folder` when it holds an rclone mount whose daemon is
  // gone; a live mount is left alone. True when it was detached.
  bool detachIfDead(const std::string& folder);
  // fusermount3 -u -z on `folder`, logged; true when it worked.
  bool lazyUnmount(const std::string& folder);
  // Asks a leftover daemon of ours to finish its uploads and quit; true
  // when it ended.
  bool handOverLeftover(const std::filesystem::path& procDir, const std::vector<std::string>& args);
  Result<rclonerc::Daemon*> ensureDaemon(const records::WDCCredentialStructure& credentials);
  rclonerc::Daemon* daemon();
  Status mountLegacy(const std::string& shareUrl, const std::string& volumeName,
                     const records::WDCCredentialStructure& credentials,
                     const std::string& mountPoint);
  Status unmountLegacy(const std::string& mountPoint);
  void unmountAllLegacy();
  Result<std::set<std::string>> mountPoints();
  std::string cacheDir() const;
  void log(log::Level level, const std::string& message, log::Attrs attrs = {});
  // Names every file an earlier run left marked for upload.
  void reportPendingUploads();

  LinuxManagerOptions opts_;
  osmanager::CommonSystemInfo sysInfo_;
  LinuxSpecificInfo specific_;
  std::mutex certMu_;
  std::mutex mountedVolumesMu_;
  std::vector<MountedVolume> mountedVolumes_;
  std::mutex errCbMu_;
  ErrorCallback errorCallback_;
  std::mutex daemonMu_;
  std::unique_ptr<rclonerc::Daemon> daemon_;
};

// Native mounting needs a usable /dev/fuse, fusermount3 and rclone; the
// error says which is missing. Returns rclone's path.
Result<std::string> checkFuseAndRclone(const std::string& envType);
Result<std::string> getRclonePath(const std::string& envType);

}  // namespace caldrix::osmanager
