/*
 * Opens the system file manager on a drive the browser registered, optionally with one file
 * preselected, or on the client's log file. Both volume entry points go through openVolumeAt,
 * which looks the drive path up in the request registry before asking the OS manager to open it.
 * Any missing link returns silently; only the OS manager's own failure is logged.
 */
#include "client/app.hpp"
#include "client/explorer_path.hpp"
#include "osmanager/os_manager.hpp"

namespace caldrix::client {

// Splits at the last slash and keeps the slash with the directory, so "a/b/c.txt" gives "a/b/" and
// "c.txt". A path with no slash is all file name, with an empty directory.
FileLocation SplitFilePath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

void App::openVolumeAt(const std::string& uuid, const std::string& objId,
                       const std::string& directory, const std::string& fileName) {
  auto host = items_.OsManager();
  if (!host) return;
  requests::RequestPtr request = registry_->Find(uuid);
  // Only requests of the browser-to-client WDC body type carry a drive, so every other request
  // type is ignored.
  if (!request || request->Type != records::Browser2ClientWDCBody::kType) return;
  std::string drive;
  if (const auto item = registry_->Item(uuid, objId)) {
    if (const auto* body = item->GetWDCBody()) drive = body->DrivePath;
  }
  // No item, no WDC body or an empty DrivePath all leave nothing to open.
  if (drive.empty()) return;
  if (auto st = host->OpenVolumeInFileExplorer(drive, directory, fileName); !st) {
    logger_.Warn("Error opening the drive in the file manager",
                 {{"uuid", uuid}, {"objId", objId}, {"error", st.error()}});
  }
}

void App::OpenVolume(const std::string& uuid, const std::string& objId) {
  openVolumeAt(uuid, objId, "", "");
}

void App::OpenVolumeAndSelectFile(const std::string& uuid, const std::string& objId,
                                  const std::string& path) {
  const FileLocation where = SplitFilePath(path);
  openVolumeAt(uuid, objId, where.directory, where.fileName);
}

void App::OpenAndSelectLogFile() {
  auto host = items_.OsManager();
  if (!host) return;
  if (auto st = host->OpenFileInFileExplorer(logPath_); !st) {
    logger_.Warn("Error opening the log file in the file manager", {{"error", st.error()}});
  }
}

}  // namespace caldrix::client
