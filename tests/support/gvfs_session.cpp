/*
 * Runs a private D-Bus session bus for gvfs tests and points this process's environment at it.
 * Start first checks that gio, the gvfs daemons, fusermount3, dbus-daemon and /dev/fuse are
 * usable. It then launches dbus-daemon on a socket in a fresh runtime folder, reads the printed
 * address from its log, and sets the variables, saving their earlier values. stop, run by the
 * destructor, undoes all of it in order. It ends the bus, waits for or kills processes carrying
 * BusMark(), lazily unmounts FUSE mounts under the runtime folder, restores the environment and
 * deletes the temporary folder.
 */
#include "support/gvfs_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "support/proc_scan.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// Mounts of /proc/self/mountinfo whose mount point lies under `root`.
std::vector<std::string> mountPointsUnder(const std::string& root) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Only the first five space-separated fields are split. The fifth is the mount point: in "36
    // 35 98:0 /a /mnt rw" it is "/mnt".
    for (int i = 0; i < 5; ++i) {
      const std::size_t sp = line.find(' ', start);
      fields.push_back(line.substr(start, sp - start));
      start = sp + 1;
    }
    if (fields[4].starts_with(root)) out.push_back(fields[4]);
  }
  return out;
}

}  // namespace

std::string GvfsUnavailableReason() {
  for (const char* p : {"/usr/bin/gio", "/usr/libexec/gvfsd", "/usr/libexec/gvfsd-fuse",
                        "/usr/bin/fusermount3", kDbusDaemon})
    if (::access(p, X_OK) != 0) return std::string(p) + " is not installed";
  const int fd = ::open("/dev/fuse", O_RDWR);
  // Opening it read-write checks both that the device exists and that this user may use it. It is
  // closed at once.
  if (fd < 0) return "/dev/fuse is not usable";
  ::close(fd);
  return {};
}

Result<std::unique_ptr<GvfsSession>> GvfsSession::Start() {
  if (const std::string why = GvfsUnavailableReason(); !why.empty()) return Fail(why);
  std::unique_ptr<GvfsSession> session(new GvfsSession());
  // On failure the unique_ptr's destructor runs stop, which copes with a bus that never started
  // and an empty saved environment.
  if (auto st = session->start(); !st) return Fail(st.error());
  return session;
}

Status GvfsSession::start() {
  root_ = MakeTempDir();
  runtime_ = root_ + "/run";
  fs::create_directory(runtime_);
  // Owner-only, as a runtime folder must be.
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  const std::string out = root_ + "/bus.log";
  const std::map<std::string, std::string> env = {
      {"XDG_RUNTIME_DIR", runtime_},
      // Volume monitors watch disks and phones: nothing a network share needs.
      {"GVFS_REMOTE_VOLUME_MONITOR_IGNORE", "1"}};
  busPid_ = Spawn({kDbusDaemon, "--session", "--nofork", "--print-address",
                   "--address=unix:path=" + runtime_ + "/bus"},
                  env, out)
                .pid;
  if (busPid_ <= 0) return Fail("dbus-daemon did not start");
  std::string address;
  const bool ready = WaitUntil(
      [&] {
        const std::string text = ReadFile(out);
        const std::size_t at = text.find("unix:path=");
        // The text counts only once a newline follows, so a half-written line is never taken. The
        // address runs to the line end, including any parameters after the path.
        const std::size_t end = text.find('\n', at);
        if (at == std::string::npos || end == std::string::npos) return false;
        address = text.substr(at, end - at);
        return true;
      },
      15s);
  if (!ready) return Fail("dbus-daemon did not print its address: " + ReadFile(out));

  std::map<std::string, std::string> use = env;
  use["DBUS_SESSION_BUS_ADDRESS"] = address;
  for (const auto& [key, value] : use) {
    const char* old = std::getenv(key.c_str());
    // The earlier value, or its absence, is kept so stop can put back exactly what was there.
    savedEnv_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  return Ok();
}

GvfsSession::~GvfsSession() { stop(); }

void GvfsSession::stop() {
  if (busPid_ > 0) {
    ::kill(busPid_, SIGTERM);
    WaitExit(busPid_, 10s);
    busPid_ = -1;
  }
  if (!runtime_.empty()) {
    // gvfs's daemons quit when their bus goes; wait for them, end stragglers.
    const std::string mark = BusMark();
    if (!WaitUntil([&] { return ProcessesWithEnvironment(mark).empty(); }, 10s))
      KillAll(ProcessesWithEnvironment(mark));
    for (const std::string& m : mountPointsUnder(runtime_)) {
      // -z detaches the mount even while it is still busy.
      const ChildProcess p = Spawn({"/usr/bin/fusermount3", "-u", "-z", m}, {}, "/dev/null");
      if (p.pid > 0) WaitExit(p.pid, 10s);
    }
  }
  for (const auto& [key, value] : savedEnv_) {
    // A variable that was unset before start is unset again rather than left empty.
    if (value) ::setenv(key.c_str(), value->c_str(), 1);
    else ::unsetenv(key.c_str());
  }
  savedEnv_.clear();
  if (!root_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

}  // namespace caldrix::testing
