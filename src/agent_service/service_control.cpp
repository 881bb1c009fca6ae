/*
 * Controls the agent's systemd unit by running systemctl commands. Run classifies a failed command
 * by its trimmed output and tags permission refusals with EACCES. Query parses the properties that
 * systemctl show prints.
 */
#include "agent_service/service_control.hpp"

#include <cerrno>
#include <vector>

#include "core/text.hpp"
#include "core/command.hpp"

namespace caldrix::agent_service {
namespace {

Status Run(std::vector<std::string> argv) {
  auto r = process::execCommandCombinedOutput(argv);
  if (r.status) return Ok();
  const std::string out(text::TrimSpace(r.output));
  const std::string lower = text::ToLower(out);
  // Matching is done on lowercase text, so "Access denied" and "Interactive authentication
  // required." both yield EACCES.
  if (lower.find("access denied") != std::string::npos ||
      lower.find("authentication required") != std::string::npos ||
      lower.find("not authorized") != std::string::npos)
    return Fail(Error::WithCause(out, Error::FromErrno(EACCES)));
  // With no output, the command's own error text is used as the message.
  return Fail(Error::WithCause(out.empty() ? r.status.error().Text() : out, r.status.error()));
}

class Systemctl : public ServiceControl {
 public:
  Result<ServiceStatus> Query() override {
    auto r = process::execCommandCombinedOutput(
        {"systemctl", "show", std::string(kUnitName), "--property=LoadState,ActiveState"});
    if (!r.status) {
      // A failed show is repeated through Run only to classify the failure. If this one succeeds,
      // the first error is returned; otherwise its error, possibly tagged EACCES, is returned.
      auto st = Run({"systemctl", "show", std::string(kUnitName), "--property=LoadState"});
      return Fail(st ? r.status.error() : st.error());
    }
    return ParseSystemctlShow(r.output);
  }
  Status Start() override { return Run({"systemctl", "start", "--no-block", std::string(kUnitName)}); }
  Status Stop() override { return Run({"systemctl", "stop", "--no-block", std::string(kUnitName)}); }
  Status Reload() override { return Run({"systemctl", "daemon-reload"}); }
  Status Enable() override { return Run({"systemctl", "enable", std::string(kUnitName)}); }
  Status Disable() override { return Run({"systemctl", "disable", std::string(kUnitName)}); }
};

}  // namespace

ServiceStatus ParseSystemctlShow(std::string_view output) {
  ServiceStatus s;
  for (const auto& line : text::Split(output, '\n')) {
    // Any LoadState other than not-found counts as installed; with no LoadState line, installed
    // stays false.
    if (line.starts_with("LoadState=")) s.installed = line != "LoadState=not-found";
    // 12 is the length of "ActiveState=", so only the value remains.
    if (line.starts_with("ActiveState=")) s.state = line.substr(12);
  }
  // For example, LoadState=loaded with ActiveState=active gives installed, state "active" and
  // running; "activating" gives not running.
  s.running = s.installed && s.state == "active";
  return s;
}

std::shared_ptr<ServiceControl> NewSystemctl() { return std::make_shared<Systemctl>(); }

}  // namespace caldrix::agent_service
