// caldrix-agent's own command line with the test double as its tunnel starter.
#include "agent/cli.hpp"
#include "fake_trusted_tunnel.hpp"

int main(int argc, char** argv) {
  caldrix::agent::CliDeps deps;
  deps.starter = caldrix::testing::FakeTrustedTunnelStarter(true);
  return caldrix::agent::Main(argc, argv, deps);
}
