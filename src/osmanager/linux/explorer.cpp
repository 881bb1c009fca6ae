#include "osmanager/linux/explorer.hpp"

#include <sys/wait.h>

#include <cctype>
#include <filesystem>

#include "core/command.hpp"

namespace caldrix::osmanager {

std::string FileURI(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Status DesktopFileManager::OpenFolder(const std::string& path) {
  return process::startDetached({"xdg-open", path});
}

Status DesktopFileManager::ShowItem(const std::string& path) {
  const auto folder = std::filesystem::path(path).parent_path().string();
  if (process::lookPath("gdbus").empty()) return OpenFolder(folder);
  // The call may wait for the file manager to start, so nobody waits for it
  // but the reaper; the folder opens instead when the call fails.
  const Status started = process::startDetached(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
       "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
       "['" + FileURI(path) + "']", ""},
      [folder](int status) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) (void)process::startDetached({"xdg-open", folder});
      });
  return started ? Ok() : OpenFolder(folder);
}

}  // namespace caldrix::osmanager
