/*
 * Fakes the host layer for tests. Mount, lookup and cleanup calls succeed or return empty values,
 * while explorer opens and unmounts are appended to public vectors that tests read after taking
 * mu. Tests steer it through public fields: pendingUploads answers PendingUploads, failing makes
 * one mount point's unmount fail, and sharedFolders is returned as the status. onUnmount runs
 * before each unmount is recorded.
 */
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "osmanager/os_manager.hpp"

namespace caldrix::testing {

// Stands in for the host layer where the App's own logic is under test:
// records explorer and unmount calls; mounts nothing.
class RecordingOsManager : public osmanager::OsManager {
 public:
  struct Opened {
    std::string volume, directory, fileName;
    bool operator==(const Opened&) const = default;
  };

  Status CleanupRcloneProcesses() override { return Ok(); }
  Status ExtractAllInfo() override { return Ok(); }
  osmanager::DriveLetters FindNextAvailableDriveLetters(int) override { return {}; }
  std::map<std::string, std::string> GetHeaderBasicInfo() override { return {}; }
  // Reports false for every share, so nothing counts as mounted.
  Result<bool> IsWebDAVMounted(const std::string&, const std::string&) override { return false; }
  Status MountWebDavVolume(const std::string&, const std::string&, const osmanager::ShareOwner&,
                           const std::string&, const std::string&, const records::WDCCredentialStructure&,
                           const std::string&, const std::string&) override {
    return Ok();
  }
  Status OpenFileInFileExplorer(const std::string& filePath) override {
    std::lock_guard lock(mu);
    openedFiles.push_back(filePath);
    return Ok();
  }
  Status OpenVolumeInFileExplorer(const std::string& volume, const std::string& directory,
                                  const std::string& fileName) override {
    std::lock_guard lock(mu);
    opened.push_back({volume, directory, fileName});
    return Ok();
  }
  void SetErrorCallback(osmanager::ErrorCallback) override {}
  osmanager::SharedFoldersState SharedFoldersStatus() override { return sharedFolders; }
  Result<std::string> ToJSON(const std::string&) override { return std::string("{}"); }
  void UnmountAllWebDavVolume() override {
    // The hook runs before the lock is taken, so it may itself lock mu or read the recorded calls
    // without deadlocking.
    if (onUnmount) onUnmount("");
    std::lock_guard lock(mu);
    ++unmountedAll;
  }
  Status UnmountWebDavVolume(const std::string& mountPoint) override {
    if (onUnmount) onUnmount(mountPoint);
    std::lock_guard lock(mu);
    // The mount point is recorded even when it then fails, so tests see every attempt.
    unmounted.push_back(mountPoint);
    if (mountPoint == failing) return Fail("device busy");
    return Ok();
  }

  std::optional<rclonerc::UploadStats> PendingUploads(const std::string& drive) override {
    std::lock_guard lock(mu);
    const auto it = pendingUploads.find(drive);
    // A drive without an entry answers nullopt, not zero stats.
    if (it == pendingUploads.end()) return std::nullopt;
    return it->second;
  }

  // Public and guarding every recorded vector, the counter and pendingUploads; tests take it when
  // reading them while a run is still going.
  std::mutex mu;
  // What PendingUploads answers, by drive.
  std::map<std::string, rclonerc::UploadStats> pendingUploads;
  std::vector<Opened> opened;
  std::vector<std::string> openedFiles;
  std::vector<std::string> unmounted;
  int unmountedAll = 0;
  std::string failing;  // this mount point fails to unmount
  // Runs as an unmount begins ("" for the unmount of every drive).
  std::function<void(const std::string& mountPoint)> onUnmount;
  osmanager::SharedFoldersState sharedFolders;
};

}  // namespace caldrix::testing
