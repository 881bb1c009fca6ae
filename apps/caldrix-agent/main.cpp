#include "agent/cli.hpp"
#include "dial/dialer.hpp"
#include "trusted/trusted_start.hpp"

namespace {

// The agent's trusted connections dial through one dialler (one trust store,
// one session cache) that lives as long as the process.
caldrix::trusted::TrustedTunnelStarter RealEngine(const caldrix::log::Logger& logger,
                                                  const std::string& env) {
  static const auto dialer = std::make_shared<const caldrix::dial::Dialer>();
  return caldrix::trusted::NewTrustedTunnelStarter(dialer, env, logger);
}

}  // namespace

int main(int argc, char** argv) {
  caldrix::agent::CliDeps deps;
  deps.makeStarter = RealEngine;
  return caldrix::agent::Main(argc, argv, deps);
}
