#include "client/app.hpp"
#include "client/explorer_path.hpp"
#include "osmanager/os_manager.hpp"

namespace caldrix::client {

FileLocation SplitFilePath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

RequestPtr App::findRequest(const std::string& uuid) {
  auto found = activeRequestsMap_.Load(uuid);
  if (!found) return nullptr;
  if (!*found) {
    logger_.Error("ActiveRequest type assertion failed", {{"uuid", uuid}});
    return nullptr;
  }
  return *found;
}

void App::openVolumeAt(const std::string& uuid, const std::string& objId,
                       const std::string& directory, const std::string& fileName) {
  auto host = osManager();
  if (!host) return;
  RequestPtr request = findRequest(uuid);
  if (!request || request->Type != common::Browser2ClientWDCBody::kType) return;
  std::string drive;
  {
    std::lock_guard lock(request->mu);
    for (const auto& item : request->Data) {
      const auto* body = item.GetWDCBody();
      if (body != nullptr && body->ObjId == objId) {
        drive = body->DrivePath;
        break;
      }
    }
  }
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
  auto host = osManager();
  if (!host) return;
  if (auto st = host->OpenFileInFileExplorer(logPath_); !st) {
    logger_.Warn("Error opening the log file in the file manager", {{"error", st.error()}});
  }
}

}  // namespace caldrix::client
