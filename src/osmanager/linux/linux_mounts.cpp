#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "records/share_url.hpp"
#include "core/text.hpp"
#include "core/command.hpp"
#include "osmanager/linux/drives.hpp"
#include "osmanager/linux/linux_manager.hpp"
#include "osmanager/linux/mountinfo.hpp"
#include "rclonerc/cache_rescue.hpp"
#include "rclonerc/daemon.hpp"
#include "rclonerc/drain.hpp"
#include "rclonerc/rc_http.hpp"

namespace caldrix::osmanager {
namespace {

// True when no component of `p` climbs out of where it starts.
bool StaysInside(const std::filesystem::path& p) {
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The NUL-separated entries of a /proc file (cmdline, environ).
std::vector<std::string> nulSeparated(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> args;
  std::string cur;
  for (char c : ss.str()) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

std::vector<std::string> cmdlineOf(const fs::path& procDir) { return nulSeparated(procDir / "cmdline"); }

// True once the process has ended (gone, or a zombie not yet reaped).
bool processEnded(const fs::path& procDir) {
  std::ifstream in(procDir / "stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(") ");
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

std::string argAfter(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return {};
}

}  // namespace

void LinuxManager::log(log::Level level, const std::string& message, log::Attrs attrs) {
  if (opts_.logger) opts_.logger->Log(level, message, std::move(attrs));
}

std::string LinuxManager::cacheDir() const {
  return opts_.cacheDir.empty() ? rclonerc::DefaultCacheDir() : opts_.cacheDir;
}

rclonerc::Daemon* LinuxManager::daemon() {
  std::lock_guard lock(daemonMu_);
  return daemon_.get();
}

rclonerc::Daemon* LinuxManager::DaemonForTesting() { return daemon(); }

Result<std::set<std::string>> LinuxManager::mountPoints() {
  auto entries = ReadMountInfo(opts_.mountInfoPath);
  if (!entries) return Fail(entries.error());
  std::set<std::string> out;
  for (const auto& e : *entries) out.insert(e.mountPoint);
  // A legacy drive is a link to the user-level mount: its letter is taken too.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(opts_.drivesRoot, ec))
    if (e.is_symlink(ec)) out.insert(e.path().string());
  return out;
}

DriveLetters LinuxManager::FindNextAvailableDriveLetters(int count) {
  auto taken = mountPoints();
  if (!taken) return {{}, Error::Wrap("failed to read mount table", taken.error())};
  return ChooseDrives(opts_.drivesRoot, *taken, count);
}

Result<std::string> LinuxManager::FindNextAvailableDriveLetter() {
  const DriveLetters found = FindNextAvailableDriveLetters(1);
  if (!found.drives.empty()) return found.drives.front();
  return FailWrap("failed to find available drive letter",
                  found.error ? *found.error : Error::New("no available drive letters"));
}

Result<rclonerc::Daemon*> LinuxManager::ensureDaemon(
    const records::WDCCredentialStructure& credentials) {
  rclonerc::Daemon* d = nullptr;
  {
    std::lock_guard lock(daemonMu_);
    if (!daemon_) {
      std::string path = opts_.rclonePath;
      if (path.empty()) {
        auto p = getRclonePath(opts_.envType);
        if (!p) return FailWrap("failed to get rclone path", p.error());
        path = *p;
      }
      rclonerc::DaemonOptions o;
      o.rclonePath = path;
      o.logger = opts_.logger;
      o.cacheDir = cacheDir();
      // A daemon that died left its mounts behind as dead FUSE mounts
      // holding their drive letters; a new one starts without them.
      o.beforeStart = [this] { detachDeadMounts(); };
      // One that dies during the run would leave them until the next start,
      // and the share could not be mounted again until then.
      o.detachDeadMount = [this](const std::string& folder) { detachIfDead(folder); };
      daemon_ = std::make_unique<rclonerc::Daemon>(std::move(o));
      std::lock_guard cb(errCbMu_);
      if (errorCallback_) daemon_->SetErrorCallback(errorCallback_);
    }
    d = daemon_.get();
  }
  rclonerc::Seed seed;
  seed.Headers = GetHeaderBasicInfo();
  {
    std::lock_guard lock(certMu_);
    seed.ClientCertFile = opts_.clientCert.certFile;
    seed.ClientCertKey = opts_.clientCert.keyFile;
  }
  seed.LogLevel = credentials.LogLevel;
  seed.Timeout = credentials.SfTimeOut;
  seed.CustomParams = rclonerc::SplitCustomParams(credentials.SharedFolderCustomParams);
  if (auto st = d->EnsureStarted(seed); !st) return Fail(st.error());
  return d;
}

Status LinuxManager::MountWebDavVolume(const std::string& uuid, const std::string& objId,
                                       const ShareOwner& owner, const std::string& shareUrl,
                                       const std::string& volumeName,
                                       const records::WDCCredentialStructure& credentials,
                                       const std::string& mountPoint, const std::string& secret) {
  if (NormalizeDrive(mountPoint).empty())
    return Fail("mount error: not a drive letter: " + mountPoint);
  if (opts_.fallbackMode) return mountLegacy(shareUrl, volumeName, credentials, mountPoint);

  auto d = ensureDaemon(credentials);
  if (!d) return FailWrap("failed to start rclone daemon", d.error());
  const std::string folder = DriveFolder(opts_.drivesRoot, mountPoint);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Fail("mount error: " + Error::FromCode(ec).Text());
  rclonerc::ShareMountParams spec{shareUrl,           credentials.FakeUsername, credentials.FakePassword,
                           folder,             volumeName,               secret,
                           credentials.VfsCacheMode, credentials.VfsWriteBack,
                           credentials.DirCacheTime, uuid, objId,
                           owner.origin,       owner.shareUrl};
  auto mounted = (*d)->Mount(spec);
  if (!mounted) return Fail(Error::WithCause("mount error: " + mounted.error().Text(), mounted.error()));
  if (auto st = OpenVolumeInFileExplorer(mountPoint, "", ""); !st)
    log(log::Level::Error, "Mount successful but failed to open file explorer: " + st.error().Text());
  return Ok();
}

Result<bool> LinuxManager::IsWebDAVMounted(const std::string& shareUrl,
                                           const std::string& volumeName) {
  if (opts_.fallbackMode) {
    const process::CommandResult r = process::execCommandCombinedOutput({"gio", "mount", "-l"});
    if (!r.status) return FailWrap("error executing 'gio mount -l'", r.status.error());
    const std::string host = records::ExtractDomainFromURL(shareUrl);
    for (const std::string& line : text::Split(r.output, '\n'))
      if (!host.empty() && line.find(host) != std::string::npos) return true;
    return false;
  }
  // The system's table, not the daemon's records: a drive another daemon
  // mounted is taken too, and one that vanished under us is not.
  auto entries = ReadMountInfo(opts_.mountInfoPath);
  if (!entries) return FailWrap("error getting logical volumes", entries.error());
  const std::string device = rclonerc::mountDeviceName(volumeName);
  for (const auto& e : *entries) {
    // Only a drive's own folder counts, as only a drive letter does there.
    const std::string name = fs::path(e.mountPoint).filename().string();
    if (e.source == device && e.fsType.starts_with("fuse") &&
        DriveFolder(opts_.drivesRoot, name) == e.mountPoint)
      return true;
  }
  return false;
}

Status LinuxManager::UnmountWebDavVolume(const std::string& mountPoint) {
  if (opts_.fallbackMode) return unmountLegacy(mountPoint);
  const std::string folder = DriveFolder(opts_.drivesRoot, mountPoint);
  if (folder.empty()) return Fail("unmount error: not a drive letter: " + mountPoint);
  rclonerc::Daemon* d = daemon();
  const Status unmounted = d ? d->Unmount(folder) : Ok();
  // A drive whose daemon died is gone already: what is left is its dead
  // mount, which would keep the share "already mounted".
  if (detachIfDead(folder)) return Ok();
  return unmounted;
}

std::optional<rclonerc::UploadStats> LinuxManager::PendingUploads(const std::string& drive) {
  // A legacy drive's uploads belong to the desktop's own mount, which says nothing.
  if (opts_.fallbackMode) return std::nullopt;
  const std::string folder = DriveFolder(opts_.drivesRoot, drive);
  if (folder.empty()) return std::nullopt;
  rclonerc::Daemon* d = daemon();
  return d ? d->Uploads(folder) : std::nullopt;
}

void LinuxManager::UnmountAllWebDavVolume() {
  if (!opts_.fallbackMode) {
    if (rclonerc::Daemon* d = daemon()) d->UnmountAllAndQuit();
    // A daemon that died during the run left its mounts behind.
    detachDeadMounts();
    return;
  }
  unmountAllLegacy();
}

void LinuxManager::detachDeadMounts() {
  auto entries = ReadMountInfo(opts_.mountInfoPath);
  if (!entries) return;
  const std::string prefix = (fs::path(opts_.drivesRoot) / "").string();
  for (const auto& m : *entries) {
    if (m.fsType == "fuse.rclone" && m.mountPoint.starts_with(prefix)) lazyUnmount(m.mountPoint);
  }
}

bool LinuxManager::lazyUnmount(const std::string& folder) {
  const process::CommandResult r = process::execCommandCombinedOutput({"fusermount3", "-u", "-z", folder});
  if (!r.status) {
    log(log::Level::Warn, "could not detach a dead mount",
        {{"mountPoint", folder}, {"error", r.status.error()}, {"output", r.output}});
    return false;
  }
  log(log::Level::Info, "detached a mount left by a dead mount daemon", {{"mountPoint", folder}});
  return true;
}

bool LinuxManager::detachIfDead(const std::string& folder) {
  auto entries = ReadMountInfo(opts_.mountInfoPath);
  if (!entries) return false;
  const bool mounted = std::any_of(entries->begin(), entries->end(), [&](const MountEntry& m) {
    return m.mountPoint == folder && m.fsType == "fuse.rclone";
  });
  if (!mounted) return false;
  // Cached attributes would hide a dead connection: ask the daemon itself.
  struct statx sx {};
  if (::statx(AT_FDCWD, folder.c_str(), AT_STATX_FORCE_SYNC, STATX_TYPE, &sx) == 0 || errno != ENOTCONN)
    return false;
  return lazyUnmount(folder);
}

void LinuxManager::SetErrorCallback(ErrorCallback callback) {
  {
    std::lock_guard lock(errCbMu_);
    errorCallback_ = callback;
  }
  if (rclonerc::Daemon* d = daemon()) d->SetErrorCallback(std::move(callback));
}

bool LinuxManager::handOverLeftover(const fs::path& procDir, const std::vector<std::string>& args) {
  const std::string addr = argAfter(args, "--rc-addr");
  // Its password goes to nothing but a loopback address.
  if (!addr.starts_with("127.0.0.1:")) return false;
  std::string pass;
  for (const auto& kv : nulSeparated(procDir / "environ")) {
    if (kv.starts_with("RCLONE_RC_PASS=")) pass = kv.substr(std::string_view("RCLONE_RC_PASS=").size());
  }
  if (pass.empty()) return false;
  const rclonerc::RcCall rc = [&](const std::string& path, const nlohmann::json& params,
                                  std::chrono::milliseconds limit) {
    return rclonerc::CallRc(addr, "caldrix", pass, path, params, limit);
  };
  auto list = rc("vfs/list", nlohmann::json::object(), 5s);
  if (!list) return false;
  const auto note = [this](log::Level level, const std::string& m) { log(level, m); };
  if (const auto v = list->find("vfses"); v != list->end() && v->is_array()) {
    for (const auto& name : *v) {
      if (name.is_string()) rclonerc::DrainUploads(rc, name, name, 30s, note);
    }
  }
  (void)rc("core/quit", nlohmann::json::object(), 5s);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (processEnded(procDir)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void LinuxManager::reportPendingUploads() {
  // With no daemon of ours running, what is still marked for upload was left
  // by an earlier run: the user learns which files have not arrived yet and
  // where their copies are, which the share's next mount sends.
  for (const auto& f : rclonerc::PendingUploadsIn(cacheDir())) {
    log(log::Level::Warn, "file not uploaded yet: its copy is kept and goes to the share when it is mounted again",
        {{"share", f.remote}, {"file", f.path}, {"copy", f.keptAt}});
  }
}

Status LinuxManager::CleanupRcloneProcesses() {
  std::string ours = opts_.rclonePath;
  if (ours.empty()) {
    if (auto p = getRclonePath(opts_.envType)) ours = *p;
  }
  std::error_code ec;
  const fs::path oursReal = fs::canonical(ours, ec);
  if (ec) return Ok();
  const std::string cache = cacheDir();
  pid_t current = -1;
  if (rclonerc::Daemon* d = daemon()) current = d->Pid();
  std::vector<std::string> ended;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == current || pid == getpid()) continue;
    // Only this user's own processes: never another user's daemon, even
    // when we run with the rights to end it.
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    std::error_code linkEc;
    if (fs::read_symlink(e.path() / "exe", linkEc) != oursReal || linkEc) continue;
    const auto args = cmdlineOf(e.path());
    if (args.size() < 2 || args[1] != "rcd" || argAfter(args, "--rc-user") != "caldrix" ||
        argAfter(args, "--cache-dir") != cache)
      continue;
    // A daemon left by a client that died may hold files not yet
    // uploaded: it is asked to send them and quit before it is killed.
    if (handOverLeftover(e.path(), args)) {
      log(log::Level::Info, "leftover mount daemon finished its uploads and quit", {{"pid", name}});
      ended.push_back(name);
      continue;
    }
    if (::kill(pid, SIGKILL) == 0) ended.push_back(name);
  }
  // A killed daemon leaves its mounts behind as dead FUSE mounts; a live
  // daemon of ours owns what is mounted.
  if (current <= 0) {
    detachDeadMounts();
    reportPendingUploads();
  }
  if (!ended.empty()) log(log::Level::Debug, "rclone cleanup", {{"output", text::Join(ended, " ")}});
  return Ok();
}

Status LinuxManager::OpenVolumeInFileExplorer(const std::string& volumeIn,
                                              const std::string& directory,
                                              const std::string& fileName) {
  std::string volume = volumeIn;
  if (!volume.ends_with(':')) volume += ":";
  const std::string folder = DriveFolder(opts_.drivesRoot, volume);
  if (folder.empty()) return Fail("failed to open explorer: not a drive letter: " + volumeIn);
  if (directory.empty() && fileName.empty()) {
    if (auto st = opts_.fileManager->OpenFolder(folder); !st)
      return FailWrap("failed to open explorer for volume " + volume, st.error());
    return Ok();
  }
  std::string dir = directory;
  for (char& c : dir)
    if (c == '\\') c = '/';
  while (dir.starts_with('/')) dir.erase(0, 1);
  fs::path path = fs::path(folder);
  if (!dir.empty()) path /= dir;
  // The page names a place inside the drive, never one outside it.
  if (!StaysInside(fs::path(dir)) || !StaysInside(fs::path(fileName)) ||
      fs::path(fileName).is_absolute())
    return Fail("failed to open explorer: path leaves the drive: " + directory + "/" + fileName);
  if (!fileName.empty()) {
    const std::string file = (path / fileName).string();
    if (auto st = opts_.fileManager->ShowItem(file); !st)
      return FailWrap("failed to open explorer and select file " + file, st.error());
    return Ok();
  }
  if (auto st = opts_.fileManager->OpenFolder(path.string()); !st)
    return FailWrap("failed to open explorer at path " + path.string(), st.error());
  return Ok();
}

Status LinuxManager::OpenFileInFileExplorer(const std::string& filePath) {
  if (auto st = opts_.fileManager->ShowItem(filePath); !st)
    return FailWrap("failed to open explorer and select file " + filePath, st.error());
  return Ok();
}

}  // namespace caldrix::osmanager
