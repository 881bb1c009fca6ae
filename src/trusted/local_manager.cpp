/*
 * Picks how trusted connections start on Linux: in-process through a given starter, or through the
 * privileged agent. LocalManager refuses every start when a privilege error was passed in;
 * otherwise it validates the session under a fresh tunnel ID and hands it to the starter.
 * isProcessElevated checks for root or the CapEff bit, and choosePlatformManager uses it only for
 * a "dev" environment; every other case goes to newAgentManager.
 */
#include <fstream>
#include <unistd.h>

#include "trusted/agent_manager.hpp"
#include "trusted/manager.hpp"
#include "trusted/start_params.hpp"

namespace caldrix::trusted {
namespace {

class LocalManager : public Manager {
 public:
  LocalManager(log::Logger logger, trusted::TrustedTunnelStarter starter, std::optional<Error> privErr)
      : logger_(std::move(logger)), starter_(std::move(starter)), privErr_(std::move(privErr)) {}

  std::pair<bool, std::string> Available() override {
    // A privilege error makes the manager unavailable for its whole life, and its text is the
    // reason given.
    if (privErr_) return {false, privErr_->Text()};
    return {true, ""};
  }
  // In-process tunnels are closed by their owners.
  void Shutdown() override {}

  Result<std::shared_ptr<Tunnel>> StartVPNTunnel(const std::string& id, const VPNSession& session) override {
    if (privErr_) return FailWrap("trusted connection unavailable", *privErr_);
    // Each start takes a new counter value through makeTunnelID, even one that validation then
    // rejects.
    const std::string tunnelId = makeTunnelID(id);
    if (auto st = validateSession(tunnelId, session); !st) {
      logger_.Warn("Trusted connection rejected by validation", {{"tunnelId", tunnelId}, {"error", st.error()}});
      return Fail(st.error());
    }
    logger_.Debug("starting trusted connection in-process", {{"tunnelId", tunnelId}});
    // The starter gets the session itself; the tunnel ID is used only for validation and logs
    // here.
    return starter_(session);
  }

 private:
  log::Logger logger_;
  trusted::TrustedTunnelStarter starter_;
  std::optional<Error> privErr_;
};

constexpr int kCapNetAdmin = 12;

}  // namespace

std::unique_ptr<Manager> newLocalManager(log::Logger logger, trusted::TrustedTunnelStarter starter,
                                         std::optional<Error> privErr) {
  return std::make_unique<LocalManager>(std::move(logger), std::move(starter), std::move(privErr));
}

bool isProcessElevated() {
  if (::geteuid() == 0) return true;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("CapEff:")) continue;
    try {
      // Skips the seven characters of "CapEff:" and reads the rest as hex:
      // "CapEff:\t0000000000001000" gives 0x1000, whose bit 12 is set, so the result is true.
      const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      return ((caps >> kCapNetAdmin) & 1ULL) != 0;
    } catch (...) {
      // A CapEff line that does not parse counts as not elevated rather than moving on to later
      // lines.
      return false;
    }
  }
  return false;
}

trusted::TrustedTunnelStarter UnavailableStarter(std::string reason) {
  return [reason = std::move(reason)](const VPNSession&) -> Result<std::shared_ptr<trusted::Tunnel>> {
    return Fail(reason);
  };
}

std::unique_ptr<Manager> choosePlatformManager(log::Logger logger, const std::string& env,
                                               const std::string& clientVersion,
                                               trusted::TrustedTunnelStarter starter,
                                               std::optional<Error> privErr, bool elevated) {
  // Both conditions must hold: a "dev" environment run without privilege still goes to the agent.
  if (env == "dev" && elevated) {
    logger.Info("Trusted connection manager: in-process (dev, elevated)");
    return newLocalManager(std::move(logger), std::move(starter), std::move(privErr));
  }
  logger.Info("Trusted connection manager: delegating to Caldrix Agent", {{"env", env}});
  return newAgentManager(std::move(logger), env, clientVersion);
}

std::unique_ptr<Manager> newPlatformManager(log::Logger logger, const std::string& env,
                                            const std::string& clientVersion,
                                            trusted::TrustedTunnelStarter starter, std::optional<Error> privErr) {
  return choosePlatformManager(std::move(logger), env, clientVersion, std::move(starter), std::move(privErr),
                               isProcessElevated());
}

std::unique_ptr<Manager> NewManager(std::optional<log::Logger> logger, const std::string& env,
                                    const std::string& clientVersion, trusted::TrustedTunnelStarter starter,
                                    std::optional<Error> privErr) {
  // A missing logger is replaced by a default-constructed one.
  return newPlatformManager(logger ? *logger : log::Logger(), env, clientVersion, std::move(starter),
                            std::move(privErr));
}

}  // namespace caldrix::trusted
