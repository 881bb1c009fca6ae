#pragma once

#include <string>

namespace caldrix::client {

// A file on a drive as the file manager wants it: the folder part up to and
// including the last "/" (empty when there is none) and the file name.
struct FileLocation {
  std::string directory;
  std::string fileName;
  bool operator==(const FileLocation&) const = default;
};
FileLocation SplitFilePath(const std::string& path);

}  // namespace caldrix::client
