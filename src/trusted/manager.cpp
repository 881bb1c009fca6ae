/*
 * Builds tunnel IDs from a process-wide counter and supplies a manager that refuses every start
 * with a fixed reason.
 */
#include "trusted/manager.hpp"

#include <atomic>
#include <cctype>

namespace caldrix::trusted {
namespace {

std::atomic<std::uint64_t> tunnelCounter{0};

class UnavailableManager : public Manager {
 public:
  UnavailableManager(log::Logger logger, std::string reason)
      : logger_(std::move(logger)), reason_(std::move(reason)) {}

  std::pair<bool, std::string> Available() override { return {false, reason_}; }
  void Shutdown() override {}
  Result<std::shared_ptr<Tunnel>> StartVPNTunnel(const std::string& id,
                                                 const VPNSession&) override {
    // The refusal still uses up a counter value.
    logger_.Warn("Trusted connection refused", {{"tunnelId", makeTunnelID(id)}, {"reason", reason_}});
    return FailWrap("trusted connection unavailable", Error::New(reason_));
  }

 private:
  log::Logger logger_;
  std::string reason_;
};

}  // namespace

std::string makeTunnelID(const std::string& id) {
  // Pre-increment makes the first ID start at 1, and the atomic keeps IDs distinct across threads.
  const std::uint64_t n = ++tunnelCounter;
  std::string kept;
  for (const char c : id) {
    if (kept.size() == 100) break;
    const auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above are dropped before isalnum, so "my id/é" with counter 3 becomes
    // "3.myid".
    if (u < 0x80 && (std::isalnum(u) != 0 || c == '.' || c == '_' || c == '-')) kept += c;
  }
  return std::to_string(n) + "." + kept;
}

std::unique_ptr<Manager> NewUnavailableManager(log::Logger logger, std::string reason) {
  return std::make_unique<UnavailableManager>(std::move(logger), std::move(reason));
}

}  // namespace caldrix::trusted
