#include "agent/cli.hpp"

namespace {

// Until the trusted-connection engine is wired in, every start says so.
caldrix::Result<std::shared_ptr<caldrix::p2p::TrustedTunnel>> noEngine(const caldrix::p2p::VPNSession&) {
  return caldrix::Fail("trusted: the trusted-connection engine is not part of this build");
}

}  // namespace

int main(int argc, char** argv) {
  return caldrix::agent::Main(
      argc, argv, {[](const caldrix::log::Logger&, const std::string&) { return noEngine; }, nullptr});
}
