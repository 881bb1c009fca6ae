#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_logger.hpp"
#include "core/error.hpp"
#include "rclonerc/log_lines.hpp"
#include "rclonerc/params.hpp"
#include "rclonerc/upload_stats.hpp"

namespace caldrix::rclonerc {

class ChildProcess;

// kind, request UUID, objId, file path, message.
using ErrorCallback = std::function<void(const std::string&, const std::string&,
                                         const std::string&, const std::string&,
                                         const std::string&)>;

struct ShareMountParams {
  std::string URL;
  std::string User;
  std::string Pass;
  std::string MountPoint;
  std::string VolumeName;
  std::string Secret;
  std::string VfsCacheMode;
  std::string VfsWriteBack;
  std::string DirCacheTime;
  std::string UUID;
  std::string ObjID;
  // Whose share this is: the origin of the site that asked for it and the
  // share's own address (empty: `URL`; an SMB share's, not its tunnel's).
  std::string Origin;
  std::string ShareURL;
};

struct mountRecord {
  std::string remoteName;
  std::string fs;
  std::string mountPoint;
  std::string volumeName;
  std::string uuid;
  std::string objID;
};

// What a start runs: the program's arguments and extra environment entries.
struct ProcessDescription {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

struct DaemonOptions {
  std::string rclonePath;
  log::RuntimeLogger* logger = nullptr;
  // Called before each start; may add arguments or environment entries.
  std::function<void(ProcessDescription&)> configureCmd;
  // The cache folder; empty means the user's cache folder.
  std::string cacheDir;
  // Called before a new child starts, while no child of ours runs.
  std::function<void()> beforeStart;
  // Called for each mount point of a child that died, before its loss is
  // reported: the kernel keeps such a mount as a dead one until detached.
  std::function<void(const std::string& mountPoint)> detachDeadMount;
};

// The one rclone remote-control child of the client: started on demand,
// called over loopback HTTP, watched through its log, stopped at shutdown.
class Daemon {
 public:
  explicit Daemon(DaemonOptions options);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  Status EnsureStarted(const Seed& seed);
  bool Running();
  void UnmountAllAndQuit();
  void SetErrorCallback(ErrorCallback callback);

  Result<std::string> Mount(const ShareMountParams& spec);
  Status Unmount(const std::string& mountPoint);
  bool IsMountedByVolume(const std::string& volumeName);
  std::vector<mountRecord> Mounts();
  // Files of the mount at `mountPoint` not uploaded yet, from the daemon's
  // own statistics; nullopt when it holds no such mount or cannot say.
  // Blocks for at most about two seconds.
  std::optional<UploadStats> Uploads(const std::string& mountPoint);

  // The child's pid, or -1 when none is running.
  pid_t Pid();
  std::string CacheDir();

  // One line of the child's log: logged, and reported when it is an upload
  // refusal. The reader calls it for each line; tests call it directly.
  void HandleLogLine(std::string_view line, throttle::Clock::time_point now);
  void HandleLogLine(std::string_view line) { HandleLogLine(line, throttle::Clock::now()); }

  // A remote-control call; `limit` bounds it (never more than 120 seconds).
  Result<nlohmann::json> rc(const std::string& path, const nlohmann::json& params,
                            std::chrono::milliseconds limit);

 private:
  struct Conn {
    std::string addr, user, pass;
  };
  Status startProcess(const std::vector<std::string>& args, const std::string& addr,
                      const std::string& user, const std::string& pass);
  Status waitReady(const std::string& addr, const std::string& user, const std::string& pass);
  void readerLoop(std::shared_ptr<ChildProcess> child, int fd);
  void reap(const std::shared_ptr<ChildProcess>& child);
  // Takes the mount records out, leaving none.
  std::vector<mountRecord> takeMounts();
  // Reports mounts of a daemon that died through the error callback, with
  // where their pending files wait.
  void reportLostMounts(const std::vector<mountRecord>& lost);
  // Moves cached files whose upload state cannot be read back out of the
  // daemon's reach and reports each with where it is kept.
  void rescueUnreadableCacheFiles(const std::string& cacheDir);
  bool waitExit(std::chrono::milliseconds limit);
  Conn conn();
  std::map<std::string, std::string> seedHeaders();
  void logf(log::Level level, const std::string& message);
  Result<std::string> cacheDirPath();

  Status unmountLocked(const std::string& mountPoint);
  void drain(const std::string& fs, const std::string& label);
  void deleteRemote(const std::string& name);
  Status checkShareAnswers(const std::string& fs);

  void fireError(const std::string& kind, const std::string& object, const std::string& message);
  std::pair<std::string, std::string> attribute(const std::string& object);

  DaemonOptions opts_;
  std::mutex startMu_;
  std::mutex opMu_;
  std::mutex mu_;  // guards the fields below up to cacheDir_
  std::shared_ptr<ChildProcess> cmd_;
  std::string addr_, user_, pass_;
  bool alive_ = false;
  bool closing_ = false;  // the destructor ends the child: nothing is reported
  std::string cacheDir_;
  // The started daemon's seed headers, added to each WebDAV remote.
  std::map<std::string, std::string> headers_;
  std::vector<std::thread> readers_;
  std::mutex mountsMu_;
  std::map<std::string, mountRecord> mounts_;
  std::mutex errCbMu_;
  ErrorCallback errCb_;
  throttle notifyThrottle_{std::chrono::seconds(60)};
  throttle logThrottle_{std::chrono::seconds(30)};
};

}  // namespace caldrix::rclonerc
