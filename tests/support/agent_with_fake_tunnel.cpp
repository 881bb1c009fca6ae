// caldrix-agent's own command line with the test double as its tunnel starter.
#include "agent/cli.hpp"
#include "support/fake_trusted_tunnel.hpp"

int main(int argc, char** argv) {
  return caldrix::agent::Main(
      argc, argv,
      {[](const caldrix::log::Logger&, const std::string&) { return caldrix::testing::FakeTrustedTunnelStarter(true); },
       nullptr});
}
