#include "booted_root.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.hpp"

namespace caldrix::testing {
namespace {

using namespace std::chrono_literals;

// The child of `parent` that runs in another PID namespace: the machine's init.
pid_t InitUnder(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  pid_t pid = -1;
  while (children >> pid) {
    std::error_code ec;
    const auto ours = std::filesystem::read_symlink("/proc/self/ns/pid", ec);
    const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec);
    if (!ec && theirs != ours) return pid;
  }
  return -1;
}

const std::vector<std::string> kPlainEnv = {"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                            "LANG=C.UTF-8", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"};

// A logind session of the user's own, as pam_systemd makes it for a login at
// the machine: class user, not remote, on seat0 (polkit counts a session as
// local only when it sits on a seat), and so active.
const std::vector<std::string> kSessionProps = {
    "-p", "PAMName=login", "-p", "Environment=XDG_SESSION_CLASS=user XDG_SESSION_TYPE=tty XDG_SEAT=seat0"};

}  // namespace

std::unique_ptr<BootedRoot> BootedRoot::Boot(const std::string& tarball, const std::string& dir, std::string& why) {
  auto m = std::unique_ptr<BootedRoot>(new BootedRoot());
  m->dir_ = dir;
  m->root_ = dir + "/root";
  std::filesystem::create_directories(m->root_);
  const auto tar = Spawn({"tar", "--numeric-owner", "-xpf", tarball, "-C", m->root_}, {}, dir + "/tar.txt");
  if (WaitExit(tar.pid, 120s) != std::optional<int>(0)) {
    why = "cannot unpack " + tarball + ": " + ReadFile(dir + "/tar.txt");
    return nullptr;
  }
  // mmdebstrap writes no /etc/hosts; "localhost" must resolve as on any
  // installed machine.
  if (!std::filesystem::exists(m->root_ + "/etc/hosts"))
    std::ofstream(m->root_ + "/etc/hosts") << "127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n";
  // Its own network (loopback only); the TUN and FUSE devices for the
  // agent's adapters and the client's drives. --keep-unit and
  // --register=no: this machine's PID 1 is not systemd.
  const auto nspawn = Spawn({"systemd-nspawn", "-D", m->root_, "-b", "--register=no", "--keep-unit",
                             "--private-network", "--console=pipe", "--bind=/dev/net/tun", "--bind=/dev/fuse",
                             "--machine=caldrix-install-" + std::to_string(::getpid())},
                            {}, dir + "/console.txt");
  m->nspawn_ = nspawn.pid;
  // The machine's first process is systemd once it has executed it.
  const auto systemdRuns = [&] {
    m->init_ = InitUnder(m->nspawn_);
    return m->init_ > 0 && ReadFile("/proc/" + std::to_string(m->init_) + "/comm") == "systemd\n";
  };
  if (m->nspawn_ <= 0 || !WaitUntil(systemdRuns, 30s)) {
    why = "the machine did not start: " + ReadFile(dir + "/console.txt");
    return nullptr;
  }
  // No bus, then "offline", until systemd has set itself up; then --wait
  // waits for the boot to end.
  Ran state;
  const bool booted = WaitUntil(
      [&] {
        state = m->Exec({"systemctl", "is-system-running", "--wait"}, 120s);
        return state.output == "running\n" || state.output == "degraded\n" || state.output == "maintenance\n";
      },
      120s);
  if (!booted || state.output != "running\n") {
    why = "the machine did not reach running (" + state.output + "): " +
          m->Exec({"systemctl", "--failed", "--no-legend"}).output + ReadFile(dir + "/console.txt");
    return nullptr;
  }
  return m;
}

BootedRoot::~BootedRoot() {
  if (nspawn_ > 0) {
    // SIGTERM asks the machine to power off; a second one would end it at once.
    ::kill(nspawn_, SIGTERM);
    if (!WaitExit(nspawn_, 60s)) {
      ::kill(nspawn_, SIGKILL);
      WaitExit(nspawn_, 10s);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  // systemd-nspawn leaves the folder it shares mounts through, named after the machine.
  std::filesystem::remove_all("/run/systemd/nspawn/propagate/caldrix-install-" + std::to_string(::getpid()), ec);
}

Ran BootedRoot::Exec(const std::vector<std::string>& argv, std::chrono::seconds timeout) const {
  std::vector<std::string> full = {"nsenter", "-t", std::to_string(init_), "-a", "--"};
  full.insert(full.end(), kPlainEnv.begin(), kPlainEnv.end());
  full.insert(full.end(), argv.begin(), argv.end());
  const std::string out = dir_ + "/run-" + std::to_string(++runs_) + ".txt";
  const auto child = Spawn(full, {}, out);
  Ran r;
  const auto status = WaitExit(child.pid, timeout);
  if (!status) {
    ::kill(-child.pid, SIGKILL);
    WaitExit(child.pid, 10s);
  }
  r.status = status.value_or(-1);
  r.output = ReadFile(out);
  std::filesystem::remove(out);
  return r;
}

Ran BootedRoot::AsUser(const std::string& user, const std::string& script) const {
  std::vector<std::string> argv = {"systemd-run", "--wait", "--pipe", "--quiet", "--collect", "-p", "User=" + user};
  argv.insert(argv.end(), kSessionProps.begin(), kSessionProps.end());
  argv.insert(argv.end(), {"/bin/sh", "-c", script});
  return Exec(argv);
}

Ran BootedRoot::StartAsUser(const std::string& user, const std::string& unit, const std::vector<std::string>& command,
                            const std::vector<std::string>& env) const {
  std::vector<std::string> argv = {"systemd-run", "--quiet", "--collect", "--unit=" + unit, "-p", "User=" + user};
  argv.insert(argv.end(), kSessionProps.begin(), kSessionProps.end());
  for (const auto& e : env) argv.insert(argv.end(), {"-p", "Environment=" + e});
  argv.insert(argv.end(), command.begin(), command.end());
  return Exec(argv);
}

NetnsOf::NetnsOf(pid_t pid) {
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
  if (there >= 0) ::close(there);
}

NetnsOf::~NetnsOf() {
  if (home_ < 0) return;
  if (ok_) ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

}  // namespace caldrix::testing
