#include "agent/service_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace caldrix::agent {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(200);

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Writes a whole file through a temporary name, so a reader never sees half
// of it and a link planted at the name is replaced, not followed.
Status WriteFileAtomic(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Error::FromErrno(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(err));
  }
  return Ok();
}

// One word of an ExecStart line: quoted, with the escapes systemd reads.
Result<std::string> ExecWord(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '\n' || c == '\r' || c == '\0') return Fail("unusable character in " + s);
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

Status WaitFor(vpnipc::ServiceControl& svc, bool running, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto st = svc.Query();
    if (!st) return FailWrap("query service", st.error());
    if (st->running == running) return Ok();
    if (std::chrono::steady_clock::now() > deadline)
      return Fail(std::string("timeout waiting for service state ") + (running ? "active" : "inactive") +
                  " (current " + (st->state.empty() ? "unknown" : st->state) + ")");
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

ServicePaths DefaultServicePaths() {
  return ServicePaths{Env(kUnitDirEnv, "/etc/systemd/system") + "/" + std::string(vpnipc::kUnitName),
                      Env(kPolkitDirEnv, "/etc/polkit-1/rules.d") + "/50-caldrix-agent.rules"};
}

Result<std::string> UnitText(const std::string& exe, const std::string& label) {
  if (exe.empty() || exe.front() != '/') return Fail("executable path is not absolute: " + exe);
  auto word = ExecWord(exe);
  if (!word) return Fail(word.error());
  std::string exec = *word + " run";
  if (label == "dev") exec += " -env dev";
  return "[Unit]\n"
         "Description=Caldrix Agent\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" + exec + "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "SyslogIdentifier=CaldrixAgent\n"
         "RuntimeDirectory=caldrix\n"
         "RuntimeDirectoryMode=0755\n"
         "LogsDirectory=caldrix\n"
         "LogsDirectoryMode=0700\n"
         "ProtectSystem=strict\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=CAP_NET_ADMIN\n"
         "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string PolkitRule() {
  return "// Active local users may start the Caldrix Agent (the client starts it when\n"
         "// it is installed but stopped). Nothing else is granted.\n"
         "polkit.addRule(function(action, subject) {\n"
         "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
         "        action.lookup(\"unit\") == \"" + std::string(vpnipc::kUnitName) + "\" &&\n"
         "        action.lookup(\"verb\") == \"start\" &&\n"
         "        subject.local && subject.active) {\n"
         "        return polkit.Result.YES;\n"
         "    }\n"
         "});\n";
}

Result<std::optional<Error>> InstallService(vpnipc::ServiceControl& svc, const ServicePaths& paths,
                                            const std::string& exe, const std::string& label) {
  auto unit = UnitText(exe, label);
  if (!unit) return FailWrap("build unit", unit.error());
  if (auto st = WriteFileAtomic(paths.unitFile, *unit); !st)
    return FailWrap("write unit " + paths.unitFile, st.error());
  std::optional<Error> warning;
  if (auto st = WriteFileAtomic(paths.polkitFile, PolkitRule()); !st)
    warning = Error::Wrap("write polkit rule " + paths.polkitFile, st.error());
  if (auto st = svc.Reload(); !st) return FailWrap("reload service manager", st.error());
  if (auto st = svc.Enable(); !st) return FailWrap("enable service", st.error());
  return warning;
}

Status UninstallService(vpnipc::ServiceControl& svc, const ServicePaths& paths) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(paths.unitFile, ec))) {
    ::unlink(paths.polkitFile.c_str());
    return Ok();
  }
  (void)StopServiceCmd(svc);
  (void)svc.Disable();
  if (::unlink(paths.unitFile.c_str()) != 0 && errno != ENOENT)
    return FailWrap("delete service", Error::FromErrno(errno));
  ::unlink(paths.polkitFile.c_str());
  (void)svc.Reload();
  return Ok();
}

Status StartServiceCmd(vpnipc::ServiceControl& svc, std::chrono::milliseconds wait) {
  auto st = svc.Query();
  if (!st) return FailWrap("query service", st.error());
  if (!st->installed) return Fail("service " + std::string(vpnipc::kServiceName) + " not installed");
  if (st->running) return Ok();
  if (auto s = svc.Start(); !s) return FailWrap("start service", s.error());
  return WaitFor(svc, true, wait);
}

Status StopServiceCmd(vpnipc::ServiceControl& svc, std::chrono::milliseconds wait) {
  auto st = svc.Query();
  if (!st) return FailWrap("query service", st.error());
  if (!st->installed || !st->running) return Ok();
  if (auto s = svc.Stop(); !s) return FailWrap("stop service", s.error());
  return WaitFor(svc, false, wait);
}

}  // namespace caldrix::agent
