/*
 * Runs the portal simulator as a child process. Start writes its JSON config, spawns the child,
 * waits for the state.json it writes once ready, and copies that file's fields into public
 * members. Recorded calls and tunnels are reread from their JSON-lines files on each query. The
 * destructor stops the child by pid.
 */
#include "support/portal_sim_process.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "support/process.hpp"
#include "support/approved_portals.hpp"

namespace caldrix::testing {

using namespace std::chrono_literals;

std::unique_ptr<PortalSimProcess> PortalSimProcess::Start(nlohmann::json config,
                                                          const std::string& dir) {
  config["dir"] = dir;
  const std::string configPath = dir + "/sim-config.json";
  std::filesystem::create_directories(dir);
  std::ofstream(configPath) << config.dump();
  const auto child = Spawn({CALDRIX_PORTAL_SIM_BIN, "--config=" + configPath, "--exit-with-parent"},
                           {}, dir + "/sim-output.txt");
  if (child.pid <= 0) return nullptr;
  auto sim = std::unique_ptr<PortalSimProcess>(new PortalSimProcess());
  sim->pid_ = child.pid;
  const std::string statePath = dir + "/state.json";
  // Waits up to 40 s for state.json to appear or for the child to stop. The second check tells a
  // ready simulator from one that exited first.
  if (!WaitUntil([&] { return std::filesystem::exists(statePath) || !ProcessRunning(child.pid); }, 40s) ||
      !std::filesystem::exists(statePath)) {
    return nullptr;
  }
  const auto state = nlohmann::json::parse(ReadFile(statePath));
  sim->state = state;
  // at() throws when state.json lacks a field.
  sim->url = state.at("url");
  sim->compatibilityUrl = state.at("compatibilityUrl");
  sim->tunnelAddress = state.at("tunnelAddress");
  sim->port = state.at("port");
  sim->tunnelPort = state.at("tunnelPort");
  sim->caFile = state.at("caFile");
  sim->clientCert = state.at("clientCert");
  sim->clientKey = state.at("clientKey");
  sim->callsFile = state.at("callsFile");
  sim->tunnelsFile = state.at("tunnelsFile");
  sim->approvedPortalsFile = WriteApprovedPortals(dir + "/approved-portals", {sim->url});
  return sim;
}

PortalSimProcess::~PortalSimProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // SIGTERM gets 10 s of grace, then SIGKILL follows. WaitExit also reaps the child.
    if (!WaitExit(pid_, 10s)) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_, 10s);
    }
  }
}

std::vector<nlohmann::json> PortalSimProcess::Calls() const { return ReadJsonLines(callsFile); }

std::vector<nlohmann::json> PortalSimProcess::Tunnels() const { return ReadJsonLines(tunnelsFile); }

std::string PortalSimProcess::ShareUrl(const std::string& prefix) const {
  // The first share whose prefix matches exactly wins.
  for (const auto& s : state.at("shares")) {
    if (s.at("prefix") == prefix) return s.at("url");
  }
  return "";
}

std::string RecordedHeader(const nlohmann::json& call, const std::string& name) {
  // Each recorded header is a [name, value] pair, matched by name in any letter case.
  for (const auto& h : call.at("headers")) {
    if (text::EqualFold(h.at(0).get<std::string>(), name)) return h.at(1);
  }
  return "";
}

bool HasRecordedHeader(const nlohmann::json& call, const std::string& name) {
  for (const auto& h : call.at("headers")) {
    if (text::EqualFold(h.at(0).get<std::string>(), name)) return true;
  }
  return false;
}

}  // namespace caldrix::testing
