#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/drive_letters.hpp"
#include "records/records.hpp"
#include "core/error.hpp"
#include "rclonerc/upload_stats.hpp"

namespace caldrix::log {
class RuntimeLogger;
}

namespace caldrix::osmanager {

// Reports a file error of a mount: kind, request UUID, objId, file path, message.
using ErrorCallback = std::function<void(const std::string& kind, const std::string& uuid,
                                         const std::string& objId, const std::string& path,
                                         const std::string& message)>;

using records::DriveLetters;

struct SharedFoldersState {
  bool available = true;
  bool fallback = false;
  std::string reason;
};

// Whose share a drive holds: the origin of the site that asked for it and
// the share's own address (for an SMB share the share's, not the local
// tunnel's). Files a drive leaves waiting go only to a drive of the same
// owner and objId.
struct ShareOwner {
  std::string origin;
  std::string shareUrl;
};

// The host-integration layer: device inventory, drives, mounts and the file
// manager. One object per client process.
class OsManager {
 public:
  virtual ~OsManager() = default;

  virtual Status CleanupRcloneProcesses() = 0;
  virtual Status ExtractAllInfo() = 0;
  virtual DriveLetters FindNextAvailableDriveLetters(int count) = 0;
  // A new map of lower-case header names to values on each call.
  virtual std::map<std::string, std::string> GetHeaderBasicInfo() = 0;
  virtual Result<bool> IsWebDAVMounted(const std::string& shareUrl,
                                       const std::string& volumeName) = 0;
  virtual Status MountWebDavVolume(const std::string& uuid, const std::string& objId,
                                   const ShareOwner& owner, const std::string& shareUrl,
                                   const std::string& volumeName,
                                   const records::WDCCredentialStructure& credentials,
                                   const std::string& mountPoint, const std::string& secret) = 0;
  virtual Status OpenFileInFileExplorer(const std::string& filePath) = 0;
  virtual Status OpenVolumeInFileExplorer(const std::string& volume, const std::string& directory,
                                          const std::string& fileName) = 0;
  virtual void SetErrorCallback(ErrorCallback callback) = 0;
  virtual SharedFoldersState SharedFoldersStatus() = 0;
  virtual Result<std::string> ToJSON(const std::string& secret) = 0;
  virtual void UnmountAllWebDavVolume() = 0;
  virtual Status UnmountWebDavVolume(const std::string& mountPoint) = 0;
  // Files written to the drive `drive` ("X:") that have not reached its share
  // yet; nullopt when the drive is not ours or nothing can say. May block
  // for a moment (it asks the mount daemon).
  virtual std::optional<rclonerc::UploadStats> PendingUploads(const std::string& drive) {
    (void)drive;
    return std::nullopt;
  }
};

struct ClientCertPaths {
  std::string certFile;
  std::string keyFile;
};
// Finds the client certificate pair for an environment type; nullopt when none.
using ClientCertFinder = std::function<std::optional<ClientCertPaths>(const std::string& envType)>;

struct NewOsManagerResult {
  std::unique_ptr<osmanager::OsManager> manager;
  std::vector<Error> notes;
};

// The host layer of this platform: collects the inventory, decides native or
// legacy shared folders, and looks for the client certificate through
// `findCert` when given.
Result<NewOsManagerResult> NewOsManager(const std::string& envType, log::RuntimeLogger* logger,
                                        const std::string& appName,
                                        const ClientCertFinder& findCert = {});

}  // namespace caldrix::osmanager
