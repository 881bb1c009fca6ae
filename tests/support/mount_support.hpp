#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "osmanager/linux/explorer.hpp"
#include "osmanager/linux/mountinfo.hpp"

// What the mount tests share: the FUSE check, the mount table under a test
// folder, and a file manager that records instead of opening windows.
namespace caldrix::osmanager::mounttest {

inline bool DevFuseUsable() {
  const int fd = ::open("/dev/fuse", O_RDWR);
  if (fd < 0) return false;
  ::close(fd);
  return !process::lookPath("fusermount3").empty();
}

inline bool FuseUsable() { return DevFuseUsable() && !process::lookPath("rclone").empty(); }

inline std::vector<MountEntry> MountsUnder(const std::string& root) {
  std::vector<MountEntry> out;
  auto all = ReadMountInfo();
  if (!all) return out;
  for (const auto& e : *all)
    if (e.mountPoint.starts_with(root)) out.push_back(e);
  return out;
}

// Lazily detaches every mount left under `root`.
inline void DetachMountsUnder(const std::string& root) {
  if (root.empty()) return;
  for (const auto& m : MountsUnder(root))
    (void)process::execCommandCombinedOutput({"fusermount3", "-u", "-z", m.mountPoint});
}

struct RecordingFiles : FileManager {
  std::mutex mu;
  std::vector<std::string> calls;
  Status OpenFolder(const std::string& p) override {
    std::lock_guard lock(mu);
    calls.push_back("open " + p);
    return Ok();
  }
  Status ShowItem(const std::string& p) override {
    std::lock_guard lock(mu);
    calls.push_back("show " + p);
    return Ok();
  }
};

}  // namespace caldrix::osmanager::mounttest
