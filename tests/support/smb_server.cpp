#include "support/smb_server.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "support/proc_scan.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSmbd = "/usr/sbin/smbd";
constexpr const char* kSmbpasswd = "/usr/bin/smbpasswd";

std::string currentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

// Everything smbd keeps lives under `root`; nothing of the system's
// configuration is read, and only the SMB port on 127.0.0.1 is served.
std::string configText(const std::string& root, int port, const std::string& share,
                       const std::string& user) {
  std::string c = "[global]\n";
  const auto set = [&c](const std::string& key, const std::string& value) {
    c += "  " + key + " = " + value + "\n";
  };
  set("netbios name", "CALDRIXTEST");
  set("workgroup", "WORKGROUP");
  set("server role", "standalone server");
  set("smb ports", std::to_string(port));
  set("interfaces", "127.0.0.1");
  set("bind interfaces only", "yes");
  set("disable netbios", "yes");
  for (const auto& [key, dir] : {std::pair{"private dir", "private"}, {"lock directory", "lock"},
                                 {"state directory", "state"}, {"cache directory", "cache"},
                                 {"pid directory", "pid"}, {"ncalrpc dir", "ncalrpc"}})
    set(key, root + "/" + dir);
  set("passdb backend", "tdbsam:" + root + "/private/passdb.tdb");
  set("log file", root + "/log.%m");
  set("load printers", "no");
  set("printcap name", "/dev/null");
  set("disable spoolss", "yes");
  // No RPC helper daemons: a file share needs none.
  set("rpc start on demand helpers", "no");
  set("usershare path", "");
  set("map to guest", "never");
  c += "[" + share + "]\n";
  set("path", root + "/share");
  set("read only", "no");
  set("valid users", user);
  return c;
}

}  // namespace

std::string SmbUnavailableReason() {
  if (::access(kSmbd, X_OK) != 0 || ::access(kSmbpasswd, X_OK) != 0)
    return "smbd or smbpasswd is not installed";
  // smbd switches to the connecting user, which only root may do.
  if (::geteuid() != 0) return "smbd needs root";
  return {};
}

Result<std::unique_ptr<SmbServer>> SmbServer::Start(SmbServerOptions options) {
  if (const std::string why = SmbUnavailableReason(); !why.empty()) return Fail(why);
  std::unique_ptr<SmbServer> server(new SmbServer(std::move(options)));
  if (auto st = server->start(); !st) return Fail(st.error());
  return server;
}

Status SmbServer::start() {
  root_ = MakeTempDir();
  shareDir_ = root_ + "/share";
  user_ = currentUser();
  if (user_.empty()) return Fail("no name for the current user");
  for (const char* dir : {"private", "lock", "state", "cache", "pid", "ncalrpc", "share"})
    fs::create_directories(root_ + "/" + dir);
  port_ = FreePort();
  const std::string conf = root_ + "/smb.conf";
  std::ofstream(conf) << configText(root_, port_, options_.share, user_);

  const ChildProcess passwd =
      Spawn({kSmbpasswd, "-c", conf, "-a", "-s", user_}, {}, root_ + "/smbpasswd.log", true);
  if (passwd.pid <= 0) return Fail("smbpasswd did not start");
  const std::string twice = options_.password + "\n" + options_.password + "\n";
  const bool written = ::write(passwd.stdinFd, twice.data(), twice.size()) ==
                       static_cast<ssize_t>(twice.size());
  ::close(passwd.stdinFd);
  const auto passwdExit = WaitExit(passwd.pid, 30s);
  if (!written || passwdExit != 0)
    return Fail("smbpasswd failed: " + ReadFile(root_ + "/smbpasswd.log"));

  // smbd signals its whole process group when it ends: it makes a session
  // of its own, which it cannot while leading a group.
  pid_ = Spawn({kSmbd, "--foreground", "--debug-stdout", "-s", conf}, {},
               root_ + "/smbd.log", false, false)
             .pid;
  if (pid_ <= 0) return Fail("smbd did not start");
  const bool up = WaitUntil(
      [&] { return PortAnswers(port_) || WaitExit(pid_, 0ms).has_value(); }, 30s);
  if (!up || !PortAnswers(port_)) {
    if (up) pid_ = -1;  // it exited and was reaped
    return Fail("smbd did not come up: " + Log());
  }
  return Ok();
}

SmbServer::~SmbServer() { stop(); }

void SmbServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!WaitExit(pid_, 15s)) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_, 5s);
    }
    pid_ = -1;
  }
  if (root_.empty()) return;
  // Session processes smbd forked end with it; any that linger carry our
  // configuration's path on their command line.
  KillAll(ProcessesWithArgument(root_ + "/smb.conf"));
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string SmbServer::Url() const {
  return "smb://" + Host() + ":" + std::to_string(port_) + "/" + options_.share;
}

std::string SmbServer::Log() const { return ReadFile(root_ + "/smbd.log"); }

}  // namespace caldrix::testing
