/*
 * Manages shares mounted through the daemon's remote-control API. Mount creates a named remote
 * with config/create and mounts it with mount/mount. It then checks that the server answers a
 * listing and records the share in mounts_, keyed by the requested mount point. Unmount drains
 * pending uploads, unmounts, deletes the remote and drops the record. opMu_ serializes Mount and
 * Unmount, while mountsMu_ guards only the short reads and writes of mounts_, so Mounts,
 * IsMountedByVolume and Uploads do not wait behind a long mount.
 */
#include <thread>

#include "core/text.hpp"
#include "rclonerc/daemon.hpp"
#include "rclonerc/drain.hpp"
#include "rclonerc/rc_http.hpp"
#include "rclonerc/rc_reply.hpp"

namespace caldrix::rclonerc {

using namespace std::chrono_literals;
using nlohmann::json;

// Reports false while the daemon is not running, even if records remain in mounts_.
bool Daemon::IsMountedByVolume(const std::string& volumeName) {
  if (!Running()) return false;
  std::lock_guard lock(mountsMu_);
  for (const auto& [_, r] : mounts_)
    if (r.volumeName == volumeName) return true;
  return false;
}

// Returns a copy, so callers iterate without holding mountsMu_.
std::vector<mountRecord> Daemon::Mounts() {
  std::lock_guard lock(mountsMu_);
  std::vector<mountRecord> out;
  for (const auto& [_, r] : mounts_) out.push_back(r);
  return out;
}

// Gives nullopt when the daemon is not running, the mount point is unknown, vfs/stats fails, or
// ReadUploadStats cannot read the reply.
std::optional<UploadStats> Daemon::Uploads(const std::string& mountPoint) {
  if (!Running()) return std::nullopt;
  std::string fs;
  {
    std::lock_guard lock(mountsMu_);
    const auto it = mounts_.find(mountPoint);
    if (it == mounts_.end()) return std::nullopt;
    // fs is copied so the lock is released before the remote call.
    fs = it->second.fs;
  }
  // Not under opMu_: a mount or a drain may hold it for a minute, and the
  // window asks every two seconds.
  auto stats = rc("vfs/stats", {{"fs", fs}}, 2s);
  if (!stats) return std::nullopt;
  return ReadUploadStats(*stats);
}

// Returns the mount point the daemon reports, or the requested one when the reply has none. Every
// failure after config/create deletes the remote again.
Result<std::string> Daemon::Mount(const ShareMountParams& spec) {
  std::lock_guard op(opMu_);
  if (!Running()) return Fail("rc daemon not running");
  if (text::TrimSpace(spec.URL).empty()) return Fail("mount: empty mount url");

  // The name depends only on these fields, so mounting the same share again yields the same remote
  // name; ShareURL takes precedence over URL when it is not blank.
  const std::string remote = remoteNameFor(
      spec.ObjID, text::TrimSpace(spec.ShareURL).empty() ? spec.URL : spec.ShareURL, spec.Origin,
      spec.VolumeName);
  json params = json::object();
  std::string type, path;
  if (isSmbURL(spec.URL)) {
    const SmbURL u = parseSmbURL(spec.URL);
    params["host"] = u.host;
    if (!u.port.empty()) params["port"] = u.port;
    if (!spec.User.empty()) params["user"] = spec.User;
    if (!spec.Pass.empty()) params["pass"] = spec.Pass;
    if (!u.domain.empty()) params["domain"] = u.domain;
    if (!u.spn.empty()) params["spn"] = u.spn;
    // The backend creates the parent "." of a file at the share's root;
    // Dot and RightPeriod in the default encoding turn that name into a
    // full-width dot, leaving a stray folder "．" on the share. Leave both out.
    params["encoding"] = "Slash,LtGt,DoubleQuote,Colon,Question,Asterisk,Pipe,BackSlash,Ctl,"
                         "RightSpace,InvalidUtf8";
    type = "smb";
    // Only SMB carries a path; for WebDAV path stays empty and fs becomes "remote:".
    path = u.path;
  } else {
    params["url"] = spec.URL;
    if (!spec.User.empty()) params["user"] = spec.User;
    if (!spec.Pass.empty()) params["pass"] = spec.Pass;
    // Through the authenticated remote control, never the command line.
    if (auto headers = RemoteHeaders(seedHeaders(), spec.Secret); !headers.empty()) {
      params["headers"] = std::move(headers);
    }
    type = "webdav";
  }
  // With obscure set, the daemon obscures the plain password before storing it; nonInteractive
  // stops config/create from asking questions.
  const json create = {{"name", remote},
                       {"type", type},
                       {"parameters", params},
                       {"opt", {{"obscure", true}, {"nonInteractive", true}}}};
  if (auto r = rc("config/create", create, 15s); !r) return FailWrap("config/create", r.error());

  // Example: remote "sf_0a1b" and path "share/docs" give "sf_0a1b:share/docs".
  const std::string fs = remote + ":" + path;
  // "72h" becomes 259200000000000 nanoseconds through durationToRC.
  json vfsOpt = {{"CacheMaxAge", durationToRC("72h")}, {"CacheMaxSize", "10G"}};
  // A blank mode yields null, so CacheMode is left out and the daemon's default applies.
  if (json mode = cacheModeToRC(spec.VfsCacheMode); !mode.is_null()) vfsOpt["CacheMode"] = mode;
  if (const auto wb = text::TrimSpace(spec.VfsWriteBack); !wb.empty()) vfsOpt["WriteBack"] = durationToRC(wb);
  if (const auto dc = text::TrimSpace(spec.DirCacheTime); !dc.empty())
    vfsOpt["DirCacheTime"] = durationToRC(dc);
  json mountReq = {{"fs", fs}, {"mountPoint", spec.MountPoint}, {"vfsOpt", vfsOpt}};
  mountReq["mountOpt"] = {{"DeviceName", mountDeviceName(spec.VolumeName)}};
  if (const auto vn = text::TrimSpace(spec.VolumeName); !vn.empty()) mountReq["mountOpt"]["VolumeName"] = vn;

  auto reply = rc("mount/mount", mountReq, 90s);
  if (!reply) {
    // Deleting the remote keeps a failed mount from leaving its config behind.
    deleteRemote(remote);
    return Fail(reply.error());
  }
  std::string mountPoint = spec.MountPoint;
  // A non-blank mountPoint from the daemon wins over the requested one.
  if (const auto it = reply->find("mountPoint");
      it != reply->end() && it->is_string() && !text::TrimSpace(it->get<std::string>()).empty())
    mountPoint = it->get<std::string>();

  // The daemon mounts without contacting the server; a share that refuses us
  // must fail the mount instead of failing every file later.
  if (auto answers = checkShareAnswers(fs); !answers) {
    (void)rc("mount/unmount", {{"mountPoint", mountPoint}}, 60s);
    deleteRemote(remote);
    return Fail(answers.error());
  }

  {
    std::lock_guard lock(mountsMu_);
    // The key is spec.MountPoint, which Unmount and Uploads look up, while the record keeps the
    // mount point actually used.
    mounts_[spec.MountPoint] =
        mountRecord{remote, fs, mountPoint, spec.VolumeName, spec.UUID, spec.ObjID};
  }
  logf(log::Level::Info, "[rclone rcd] mounted " + spec.VolumeName + " at " + mountPoint);
  return mountPoint;
}

// Posts operations/list directly and reads the HTTP status; any status other than 200 counts as a
// refusal, and its reason is taken from the reply body.
Status Daemon::checkShareAnswers(const std::string& fs) {
  const Conn c = conn();
  if (c.addr.empty()) return Fail("rc daemon not running");
  const json req = {{"fs", fs}, {"remote", ""}};
  auto reply = PostJson("http://" + c.addr + "/operations/list", c.user, c.pass, req.dump(), 60s);
  if (!reply) return FailWrap("share did not answer", reply.error());
  if (reply->status != 200) return Fail("share refused the connection: " + rcErrorReason(*reply));
  return Ok();
}

Status Daemon::Unmount(const std::string& mountPoint) {
  // Takes opMu_, so an unmount waits for a mount in progress to finish.
  std::lock_guard op(opMu_);
  return unmountLocked(mountPoint);
}

// Expects opMu_ to be held. An unknown mount point is still passed to mount/unmount as given. The
// record is erased whether or not the unmount succeeds.
Status Daemon::unmountLocked(const std::string& mountPoint) {
  if (!Running()) return Ok();
  std::optional<mountRecord> rec;
  {
    std::lock_guard lock(mountsMu_);
    if (const auto it = mounts_.find(mountPoint); it != mounts_.end()) rec = it->second;
  }
  std::string target = mountPoint;
  if (rec) {
    // The notes name the share by its volume name, or by its mount point when the volume name is
    // empty.
    drain(rec->fs, rec->volumeName.empty() ? rec->mountPoint : rec->volumeName);
    if (!rec->mountPoint.empty()) target = rec->mountPoint;
  }
  auto r = rc("mount/unmount", {{"mountPoint", target}}, 60s);
  // The remote is deleted even when mount/unmount failed.
  if (rec && !rec->remoteName.empty()) deleteRemote(rec->remoteName);
  {
    std::lock_guard lock(mountsMu_);
    mounts_.erase(mountPoint);
  }
  if (!r) return Fail(r.error());
  logf(log::Level::Info, "[rclone rcd] unmounted " + target);
  return Ok();
}

// Waits at most 30 seconds for uploads on fs, passing rc and logf as callbacks.
void Daemon::drain(const std::string& fs, const std::string& label) {
  DrainUploads([this](const std::string& path, const json& params,
                      std::chrono::milliseconds limit) { return rc(path, params, limit); },
               fs, label, 30s, [this](log::Level level, const std::string& m) { logf(level, m); });
}

// A failed delete is only logged; the caller carries on.
void Daemon::deleteRemote(const std::string& name) {
  if (auto r = rc("config/delete", {{"name", name}}, 10s); !r)
    logf(log::Level::Warn, "[rclone rcd] config/delete " + name + " failed: " + r.error().Text());
}

}  // namespace caldrix::rclonerc
