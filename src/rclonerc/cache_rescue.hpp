#pragma once

#include <string>
#include <vector>

namespace caldrix::rclonerc {

struct RescuedFile {
  std::string remote;  // the share's remote name
  std::string path;    // the file's path in the share
  std::string keptAt;  // where its copy is now
};

// Cached files whose upload state the daemon cannot read back: a daemon
// killed while it wrote that state leaves it cut short, and the next daemon
// would drop the cached copy, which may be the only one. Each such copy is
// moved to `rescueDir`/<remote>/<path> (folders 0700) before a daemon
// starts on `cacheDir`.
std::vector<RescuedFile> RescueUnreadableCacheFiles(const std::string& cacheDir,
                                                    const std::string& rescueDir);

// Cached files the daemon has not uploaded yet (their state says "Dirty"),
// with where each copy is kept (`keptAt`, inside `cacheDir`). A daemon that
// quits leaves them there; the share's next mount on `cacheDir` sends them.
std::vector<RescuedFile> PendingUploadsIn(const std::string& cacheDir);

}  // namespace caldrix::rclonerc
