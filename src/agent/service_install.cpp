/*
 * Builds the agent's systemd unit from the shipped template and drives the service through a
 * ServiceControl. Install writes the unit and the polkit rule, then reloads and enables the unit.
 * Uninstall stops, disables and deletes. Start and stop send one command and then poll Query until
 * the running state matches or the wait runs out.
 */
#include "agent/service_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "agent/service_texts.hpp"
#include "core/atomic_file.hpp"

namespace caldrix::agent {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(200);

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// One word of an ExecStart line: quoted, with the escapes systemd reads.
Result<std::string> ExecWord(const std::string& s) {
  // Wraps the word in double quotes, backslash-escapes quotes and backslashes, and doubles percent
  // signs. For example, a/"b"%c becomes "a/\"b\"%%c". A newline, carriage return or NUL fails the
  // whole word.
  std::string out = "\"";
  for (const char c : s) {
    if (c == '\n' || c == '\r' || c == '\0') return Fail("unusable character in " + s);
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not replaced again.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Polls every 200 ms until the running flag matches, failing at once if a query fails, or with the
// last reported state once the deadline has passed.
Status WaitFor(agent_service::ServiceControl& svc, bool running, std::chrono::milliseconds wait) {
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
  return ServicePaths{Env(kUnitDirEnv, "/etc/systemd/system") + "/" + std::string(agent_service::kUnitName),
                      Env(kPolkitDirEnv, "/etc/polkit-1/rules.d") + "/50-caldrix-agent.rules"};
}

Result<std::string> UnitText(const std::string& exe, const std::string& label) {
  if (exe.empty() || exe.front() != '/') return Fail("executable path is not absolute: " + exe);
  auto word = ExecWord(exe);
  if (!word) return Fail(word.error());
  std::string unit(UnitTemplate());
  ReplaceAll(unit, kExecPlaceholder, *word);
  // The dev label adds " -env dev", and any other label just removes the placeholder.
  ReplaceAll(unit, kArgsPlaceholder, label == "dev" ? " -env dev" : "");
  return unit;
}

std::string PolkitRule() { return std::string(PolkitRuleText()); }

Result<std::optional<Error>> InstallService(agent_service::ServiceControl& svc, const ServicePaths& paths,
                                            const std::string& exe, const std::string& label) {
  auto unit = UnitText(exe, label);
  if (!unit) return FailWrap("build unit", unit.error());
  if (auto st = WriteFileAtomic(paths.unitFile, *unit, 0644); !st)
    return FailWrap("write unit " + paths.unitFile, st.error());
  std::optional<Error> warning;
  // Only this write is allowed to fail: the unit stands, and the error comes back as a warning.
  if (auto st = WriteFileAtomic(paths.polkitFile, PolkitRule(), 0644); !st)
    warning = Error::Wrap("write polkit rule " + paths.polkitFile, st.error());
  // The reload comes before enable so that the service manager reads the unit just written.
  if (auto st = svc.Reload(); !st) return FailWrap("reload service manager", st.error());
  if (auto st = svc.Enable(); !st) return FailWrap("enable service", st.error());
  return warning;
}

Status UninstallService(agent_service::ServiceControl& svc, const ServicePaths& paths) {
  std::error_code ec;
  // symlink_status counts a dangling link as an installed unit. With nothing there, only the rule
  // file is removed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(paths.unitFile, ec))) {
    ::unlink(paths.polkitFile.c_str());
    return Ok();
  }
  (void)StopServiceCmd(svc);
  (void)svc.Disable();
  // Stop and disable errors are ignored, and a unit file that is already gone counts as deleted.
  if (::unlink(paths.unitFile.c_str()) != 0 && errno != ENOENT)
    return FailWrap("delete service", Error::FromErrno(errno));
  ::unlink(paths.polkitFile.c_str());
  (void)svc.Reload();
  return Ok();
}

Status StartServiceCmd(agent_service::ServiceControl& svc, std::chrono::milliseconds wait) {
  auto st = svc.Query();
  if (!st) return FailWrap("query service", st.error());
  // An installed service that is already running returns at once, without sending a start or
  // waiting.
  if (!st->installed) return Fail("service " + std::string(agent_service::kServiceName) + " not installed");
  if (st->running) return Ok();
  if (auto s = svc.Start(); !s) return FailWrap("start service", s.error());
  return WaitFor(svc, true, wait);
}

Status StopServiceCmd(agent_service::ServiceControl& svc, std::chrono::milliseconds wait) {
  auto st = svc.Query();
  if (!st) return FailWrap("query service", st.error());
  // A service that is not installed, or is installed but stopped, needs no stop.
  if (!st->installed || !st->running) return Ok();
  if (auto s = svc.Stop(); !s) return FailWrap("stop service", s.error());
  return WaitFor(svc, false, wait);
}

}  // namespace caldrix::agent
