#include "osmanager/linux/explorer.hpp"

#include <cctype>
#include <filesystem>
#include <thread>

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
  if (process::lookPath("gdbus").empty())
    return OpenFolder(std::filesystem::path(path).parent_path().string());
  // The call may wait for the file manager to start; keep it off the caller.
  std::thread([path] {
    const process::CommandResult r = process::execCommandCombinedOutput(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
         "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
         "['" + FileURI(path) + "']", ""});
    if (!r.status) (void)process::startDetached({"xdg-open", std::filesystem::path(path).parent_path().string()});
  }).detach();
  return Ok();
}

}  // namespace caldrix::osmanager
