/*
 * Runs the rclone remote-control daemon as a child process. EnsureStarted picks a loopback port
 * and a random password, rescues unreadable cache files, starts the child and polls rc/noop until
 * it answers, with one retry without custom parameters. reap waits for a child to end, marks it
 * dead and reports its mounts as lost unless a quit or the destructor ended it. startMu_
 * serializes starts and quits, opMu_ keeps reaping apart from mount operations, mu_ guards the
 * connection state, mountsMu_ the mount records and errCbMu_ the callback.
 */
#include "rclonerc/daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "rclonerc/mount_error_kinds.hpp"
#include "core/text.hpp"
#include "rclonerc/cache_rescue.hpp"
#include "rclonerc/child_process.hpp"
#include "rclonerc/rc_http.hpp"

namespace caldrix::rclonerc {
namespace {

using namespace std::chrono_literals;
constexpr auto kCallCap = 120s;
constexpr char kRcUser[] = "caldrix";

// Binds port 0 on loopback so the kernel picks a free port, reads it back and closes the socket,
// returning only the number.
Result<int> freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int err = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    err = errno;
  close(fd);
  if (err != 0) return Fail(Error::FromErrno(err));
  return ntohs(sa.sin_port);
}

// 24 random bytes base64-encode to 32 characters with no padding, which fits in encoded with room
// for the terminating NUL; + and / become - and _, giving the URL-safe alphabet.
Result<std::string> randomSecret() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("random source failed");
  unsigned char encoded[40];
  const int n = EVP_EncodeBlock(encoded, raw, sizeof raw);
  std::string out(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace

Daemon::Daemon(DaemonOptions options) : opts_(std::move(options)) {}

// closing_ makes reap return without reporting; the threads are joined only after mu_ is released,
// since reap takes mu_.
Daemon::~Daemon() {
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (cmd_) cmd_->Kill();
    readers.swap(readers_);
  }
  for (auto& t : readers) t.join();
}

void Daemon::logf(log::Level level, const std::string& message) {
  if (opts_.logger) opts_.logger->Log(level, message, {});
}

bool Daemon::Running() {
  std::lock_guard lock(mu_);
  return alive_;
}

pid_t Daemon::Pid() {
  std::lock_guard lock(mu_);
  return alive_ && cmd_ ? cmd_->Pid() : -1;
}

std::string Daemon::CacheDir() {
  std::lock_guard lock(mu_);
  return cacheDir_;
}

Daemon::Conn Daemon::conn() {
  std::lock_guard lock(mu_);
  return {addr_, user_, pass_};
}

std::map<std::string, std::string> Daemon::seedHeaders() {
  std::lock_guard lock(mu_);
  return headers_;
}

void Daemon::SetErrorCallback(ErrorCallback callback) {
  std::lock_guard lock(errCbMu_);
  errCb_ = std::move(callback);
}

// Creates the folder tree, then gives only the final folder (not its parents) mode 0700, replacing
// whatever mode it had.
Result<std::string> Daemon::cacheDirPath() {
  namespace fs = std::filesystem;
  const fs::path base(opts_.cacheDir.empty() ? DefaultCacheDir() : opts_.cacheDir);
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return Fail(Error::FromCode(ec));
  fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Fail(Error::FromCode(ec));
  return base.string();
}

Status Daemon::EnsureStarted(const Seed& seed) {
  // startMu_ keeps a concurrent start or UnmountAllAndQuit from overlapping this one; the Running
  // check turns a second call into a no-op.
  std::lock_guard start(startMu_);
  if (Running()) return Ok();
  if (text::TrimSpace(opts_.rclonePath).empty()) return Fail("rclone path not set");

  auto port = freePort();
  if (!port) return FailWrap("failed to allocate rc port", port.error());
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  auto pass = randomSecret();
  if (!pass) return FailWrap("failed to generate rc password", pass.error());
  auto cacheDir = cacheDirPath();
  if (!cacheDir) return FailWrap("failed to prepare rclone cache dir", cacheDir.error());
  // Records still here belong to a child whose death was not handled yet.
  reportLostMounts(takeMounts());
  if (opts_.beforeStart) opts_.beforeStart();
  // Runs after beforeStart and before any child exists, so no daemon reads the cache while files
  // are being moved.
  rescueUnreadableCacheFiles(*cacheDir);
  {
    std::lock_guard lock(mu_);
    cacheDir_ = *cacheDir;
    headers_ = seed.Headers;
  }

  const std::vector<std::string> base = buildBaseArgs(seed, addr, kRcUser, *cacheDir);
  std::vector<std::string> custom;
  for (const auto& p : seed.CustomParams)
    if (!text::TrimSpace(p).empty()) custom.push_back(p);

  Status started;
  // With custom parameters, they are appended after the base arguments; if that start fails, it is
  // tried once more with the base arguments alone, on the same port and with the same password.
  if (custom.empty()) {
    started = startProcess(base, addr, kRcUser, *pass);
  } else {
    std::vector<std::string> withCustom = base;
    withCustom.insert(withCustom.end(), custom.begin(), custom.end());
    started = startProcess(withCustom, addr, kRcUser, *pass);
    if (!started) {
      logf(log::Level::Warn, "[rclone rcd] start with SharedFolderCustomParams failed (" +
                                 started.error().Text() + "); retrying without them");
      started = startProcess(base, addr, kRcUser, *pass);
    }
  }
  if (!started) return FailWrap("rclone rc daemon did not become ready", started.error());
  logf(log::Level::Info, "[rclone rcd] daemon ready on " + addr);
  return Ok();
}

Status Daemon::startProcess(const std::vector<std::string>& args, const std::string& addr,
                            const std::string& user, const std::string& pass) {
  // The password goes in the environment, not in the arguments; configureCmd may still edit both.
  ProcessDescription desc{args, {"RCLONE_RC_PASS=" + pass}};
  if (opts_.configureCmd) opts_.configureCmd(desc);
  auto child = ChildProcess::Start(opts_.rclonePath, desc.args, desc.env);
  if (!child) return FailWrap("failed to start rclone rc daemon", child.error());
  const int errFd = (*child)->TakeStderr();
  {
    std::lock_guard lock(mu_);
    cmd_ = *child;
    addr_ = addr;
    user_ = user;
    pass_ = pass;
    alive_ = true;
    // The reader thread exists before polling begins, and waitReady stops as soon as alive_ is
    // cleared.
    readers_.emplace_back([this, c = *child, errFd] { readerLoop(c, errFd); });
  }
  if (auto ready = waitReady(addr, user, pass); !ready) {
    (*child)->Kill();
    std::lock_guard lock(mu_);
    alive_ = false;
    return ready;
  }
  return Ok();
}

Status Daemon::waitReady(const std::string& addr, const std::string& user,
                         const std::string& pass) {
  // Polls every 200 ms for up to 15 s, with each noop bounded at 3 s; the last failure is returned
  // instead of a bare timeout.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::optional<Error> last;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return Fail("process exited before becoming ready");
    auto reply = PostJson("http://" + addr + "/rc/noop", user, pass, "{}", 3s);
    if (reply && reply->status == 200) return Ok();
    if (reply) last = Error::New("rc/noop returned status " + std::to_string(reply->status));
    else last = reply.error();
    std::this_thread::sleep_for(200ms);
  }
  return Fail(last ? *last : Error::New("timeout"));
}

void Daemon::reap(const std::shared_ptr<ChildProcess>& child) {
  child->Wait();
  {
    std::lock_guard lock(mu_);
    // Only the current child marks the daemon dead; a child already replaced by a newer start
    // leaves alive_ alone.
    if (cmd_ == child) alive_ = false;
  }
  logf(log::Level::Warn, "[rclone rcd] daemon process exited");
  std::vector<mountRecord> lost;
  {
    // No mount operation runs meanwhile, so every record taken here is one
    // of this child's and no new mount sits where a dead one is detached.
    std::lock_guard op(opMu_);
    {
      std::lock_guard lock(mu_);
      // A quit unmounts everything first and forgets the child.
      if (cmd_ != child || closing_) return;
    }
    lost = takeMounts();
    if (opts_.detachDeadMount) {
      for (const mountRecord& r : lost) opts_.detachDeadMount(r.mountPoint);
    }
  }
  // Reported after opMu_ is released, so the callbacks do not run while mount operations are held
  // off.
  reportLostMounts(lost);
}

void Daemon::rescueUnreadableCacheFiles(const std::string& cacheDir) {
  // The rescue folder sits beside vfsMeta, not inside it, so rescued files are never scanned as
  // cache state.
  const std::string rescueDir = (std::filesystem::path(cacheDir) / "rescued").string();
  for (const RescuedFile& r : RescueUnreadableCacheFiles(cacheDir, rescueDir)) {
    const std::string message =
        "upload state lost: the file did not reach the server; its copy is kept at " + r.keptAt;
    logf(log::Level::Error, "[rclone rcd] " + r.path + ": " + message);
    fireError(rclonerc::kUploadErrorKind, r.path, message);
  }
}

std::vector<mountRecord> Daemon::takeMounts() {
  std::vector<mountRecord> out;
  std::lock_guard lock(mountsMu_);
  for (const auto& [_, r] : mounts_) out.push_back(r);
  mounts_.clear();
  return out;
}

void Daemon::reportLostMounts(const std::vector<mountRecord>& lost) {
  if (lost.empty()) return;
  ErrorCallback cb;
  {
    std::lock_guard lock(errCbMu_);
    // The callback is copied under its lock and called without it, so SetErrorCallback never waits
    // on a running callback.
    cb = errCb_;
  }
  const std::string cacheDir = CacheDir();
  for (const mountRecord& r : lost) {
    const std::string kept = (std::filesystem::path(cacheDir) / "vfs" / r.remoteName).string();
    const std::string message =
        "mount daemon ended unexpectedly; files not yet uploaded are kept in " + kept +
        " and are uploaded when the drive is mounted again";
    logf(log::Level::Error, "[rclone rcd] " + r.volumeName + ": " + message);
    if (cb) cb(rclonerc::kMountLostKind, r.uuid, r.objID, r.mountPoint, message);
  }
}

bool Daemon::waitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last check after the deadline, so an exit during the final sleep still counts.
  return !Running();
}

Result<nlohmann::json> Daemon::rc(const std::string& path, const nlohmann::json& params,
                                  std::chrono::milliseconds limit) {
  const Conn c = conn();
  if (c.addr.empty()) return Fail("rc daemon not running");
  // A limit of 300 s becomes 120 s; a limit of 10 s stays 10 s.
  return CallRc(c.addr, c.user, c.pass, path, params,
                std::min<std::chrono::milliseconds>(limit, kCallCap));
}

void Daemon::UnmountAllAndQuit() {
  // Locks are taken in the order startMu_, opMu_, then mu_ or mountsMu_, matching the other paths
  // here.
  std::lock_guard start(startMu_);
  std::lock_guard op(opMu_);
  if (!Running()) {
    // A dead daemon's mounts are gone with it (the host layer detaches them).
    std::lock_guard lock(mountsMu_);
    mounts_.clear();
    return;
  }
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mountsMu_);
    // Keys are copied so mountsMu_ is not held across the unmounts; a failed unmount is logged and
    // the remaining ones still run.
    for (const auto& [k, _] : mounts_) keys.push_back(k);
  }
  for (const auto& k : keys) {
    if (auto st = unmountLocked(k); !st)
      logf(log::Level::Warn,
           "[rclone rcd] shutdown unmount of " + k + " failed: " + st.error().Text());
  }
  (void)rc("core/quit", nlohmann::json::object(), 10s);
  // The reply to core/quit is ignored and exit is judged by alive_; after 10 s the child is
  // killed.
  if (!waitExit(10s)) {
    logf(log::Level::Warn, "[rclone rcd] daemon did not exit after core/quit; killing");
    std::lock_guard lock(mu_);
    if (cmd_) cmd_->Kill();
  }
  {
    std::lock_guard lock(mu_);
    alive_ = false;
    // Dropping cmd_ makes the reap for this child return without reporting lost mounts.
    cmd_.reset();
    addr_.clear();
  }
  std::lock_guard lock(mountsMu_);
  mounts_.clear();
}

}  // namespace caldrix::rclonerc
