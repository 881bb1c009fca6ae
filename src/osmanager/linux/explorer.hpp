#pragma once

#include <string>

#include "core/error.hpp"

namespace caldrix::osmanager {

// The desktop's file manager; started, never waited for.
class FileManager {
 public:
  virtual ~FileManager() = default;
  virtual Status OpenFolder(const std::string& path) = 0;
  // Opens the folder of `path` with the file selected.
  virtual Status ShowItem(const std::string& path) = 0;
};

// xdg-open for folders; FileManager1.ShowItems over D-Bus to select a file,
// falling back to opening its folder.
class DesktopFileManager : public FileManager {
 public:
  Status OpenFolder(const std::string& path) override;
  Status ShowItem(const std::string& path) override;
};

// file:// URI of an absolute path.
std::string FileURI(const std::string& path);

}  // namespace caldrix::osmanager
