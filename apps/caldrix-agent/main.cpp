#include <boost/asio/io_context.hpp>

#include "agent/cli.hpp"
#include "p2p/trusted_start.hpp"
#include "p2p/tunnel_service.hpp"

namespace {

// The tunnel service that the agent's trusted connections dial through,
// logging through the agent's logger; it lives as long as the process.
caldrix::p2p::TrustedTunnelStarter RealEngine(const caldrix::log::Logger& logger,
                                              const std::string& env) {
  static boost::asio::io_context io;
  static std::unique_ptr<caldrix::p2p::TunnelService> service =
      caldrix::p2p::NewReverseProxyService(io, logger, env);
  return caldrix::p2p::NewTrustedTunnelStarter(*service);
}

}  // namespace

int main(int argc, char** argv) {
  caldrix::agent::CliDeps deps;
  deps.makeStarter = RealEngine;
  return caldrix::agent::Main(argc, argv, deps);
}
