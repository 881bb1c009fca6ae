// One end of the trusted-connection benchmark (bench/trusted/run), on a real
// TUN adapter in the caller's network namespace:
//
//   bench_trusted_peer trusted KEYS IFNAME ASSIGNED ALLOWED SERVER SESSION_KEY
//     the client's trusted connection: our engine over the TLS stream to the
//     portal's tunnel endpoint SERVER (SSL_CERT_FILE names its CA);
//   bench_trusted_peer udp KEYS IFNAME ASSIGNED ALLOWED LISTEN_PORT
//     our engine on UDP, the far end of the relay.
//
// KEYS is a file of two lines, our private key then the peer's public key
// (base64, as `wg genkey`/`wg pubkey` write them); keys stay off the command
// line. Prints "ready" once the adapter is up and runs until SIGTERM/SIGINT.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "trusted/linux/iface_config.hpp"
#include "trusted/linux/linux_tun.hpp"
#include "dial/dialer.hpp"
#include "trusted/vpn_tunnel.hpp"
#include "wg/device.hpp"
#include "wg/udp_bind.hpp"

namespace {

using namespace caldrix;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_trusted_peer: %s\n", what.c_str());
  std::exit(1);
}

struct Keys {
  std::string privateHex;
  std::string peerPublicHex;
};

std::string HexKey(const std::string& b64) {
  auto raw = base64::Decode(b64);
  if (!raw || raw->size() != 32) Fail("a key in the key file is not 32 bytes of base64");
  return text::HexEncode(*raw);
}

Keys ReadKeys(const std::string& path) {
  std::ifstream in(path);
  std::string priv, pub;
  if (!std::getline(in, priv) || !std::getline(in, pub)) Fail("the key file needs two lines");
  return {HexKey(priv), HexKey(pub)};
}

// SIGTERM/SIGINT are blocked before any thread starts, so only this wait sees them.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void Ready(const sigset_t& stop) {
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
}

int RunTrusted(const sigset_t& stop, const Keys& keys, const std::vector<std::string>& a) {
  const dial::Dialer dialer;
  trusted::VPNSession s;
  s.InterfaceName = a[0];
  s.AssignedIP = a[1];
  s.AllowedIPs = {a[2]};
  s.ServerAddr = a[3];
  s.SessionKey = a[4];
  s.ClientPrivateKey = keys.privateHex;
  s.ServerPublicKey = keys.peerPublicHex;
  s.ExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto tunnel = trusted::StartVPNTunnel(dialer, trusted::WithRealEngine("production", log::Logger()), s);
  if (!tunnel) Fail("start: " + tunnel.error().Text());
  Ready(stop);
  (*tunnel)->Close();
  return 0;
}

int RunUdp(const sigset_t& stop, const Keys& keys, const std::vector<std::string>& a) {
  auto tun = trusted::LinuxTun::Create(a[0], trusted::kTunMtu);
  if (!tun) Fail("adapter: " + tun.error().Text());
  log::Logger logger;
  if (auto st = trusted::configureInterface(**tun, a[0], a[1], {a[2]}, &logger); !st)
    Fail("adapter address: " + st.error().Text());
  auto dev = wg::Device::Create(*tun, std::make_shared<wg::UdpBind>(), logger);
  if (!dev) Fail("engine: " + dev.error().Text());
  // No endpoint: the peer is learnt from its first authenticated datagram,
  // which arrives from the relay's socket.
  const std::string config = "private_key=" + keys.privateHex + "\nlisten_port=" + a[3] +
                             "\npublic_key=" + keys.peerPublicHex + "\nallowed_ip=" + a[2] + "\n";
  if (auto st = (*dev)->IpcSet(config); !st) Fail("engine config: " + st.error().Text());
  if (auto st = (*dev)->Up(); !st) Fail("engine up: " + st.error().Text());
  Ready(stop);
  (*dev)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool trusted = args.size() == 7 && args[0] == "trusted";
  const bool udp = args.size() == 6 && args[0] == "udp";
  if (!trusted && !udp) {
    std::fprintf(stderr,
                 "usage: bench_trusted_peer trusted KEYS IFNAME ASSIGNED ALLOWED SERVER SESSION_KEY\n"
                 "       bench_trusted_peer udp KEYS IFNAME ASSIGNED ALLOWED LISTEN_PORT\n");
    return 2;
  }
  const sigset_t stop = BlockStopSignals();
  const Keys keys = ReadKeys(args[1]);
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  return trusted ? RunTrusted(stop, keys, rest) : RunUdp(stop, keys, rest);
}
