// Throughput of the engine with 1420-byte IPv4/UDP packets, and CPU per GB:
//   ours-ours  two engines in this process over loopback UDP (memory TUNs)
//   ours-go    our engine -> wireguard-go in a namespace -> a UDP sink there
// Needs root for the second. Prints one line per case.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../tests/wg/netns.hpp"
#include "../tests/wg/packets.hpp"
#include "core/base64.hpp"
#include "wg/device.hpp"
#include "wg/memory_tun.hpp"
#include "wg/udp_bind.hpp"
#include "wg/uapi.hpp"

namespace {

using namespace caldrix::wg;
using namespace std::chrono_literals;
namespace t = caldrix::wg::testing;

// A 1420-byte packet less 20 bytes of IPv4 header and 8 of UDP header leaves 1392 payload bytes.
constexpr std::size_t kPayload = 1420 - 28;
constexpr double kSeconds = 5;

// Parses from just past the last ')' because the command name in parentheses may hold spaces. The
// +2 skips ") ", so the first token is field 3. Fields 14 and 15 (utime and stime) are clock
// ticks, and dividing by _SC_CLK_TCK turns them into seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Any failure to create the device, set its key or bring it up aborts, because the case cannot run
// without it.
std::unique_ptr<Device> MakeDevice(std::shared_ptr<MemoryTun> tun, const std::string& host, const SecretKey& key) {
  auto d = Device::Create(tun, std::make_shared<UdpBind>(host), caldrix::log::Logger());
  if (!d || !(*d)->IpcSet("private_key=" + ToHex(key.bytes) + "\n") || !(*d)->Up()) std::abort();
  return std::move(*d);
}

// Reads listen_port back from the engine's configuration dump; 12 is the length of "listen_port=".
int Port(Device& d) {
  const auto get = *d.IpcGet();
  return std::stoi(get.substr(get.find("listen_port=") + 12));
}

// Feeds packets for kSeconds from one thread while `count` reports delivered bytes.
template <typename Count>
void Drive(const char* name, MemoryTun& tun, const std::vector<std::uint8_t>& packet, Count count,
           pid_t other_pid) {
  // The CPU baseline sums this process and, when other_pid is positive, the other process.
  const double cpu0 = CpuSeconds(getpid()) + (other_pid > 0 ? CpuSeconds(other_pid) : 0);
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t base = count();
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(kSeconds)) tun.Inject(packet);
  // The 200 ms pause lets packets still in flight be counted, and secs includes it.
  std::this_thread::sleep_for(200ms);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bytes = static_cast<double>(count() - base);
  const double cpu = CpuSeconds(getpid()) + (other_pid > 0 ? CpuSeconds(other_pid) : 0) - cpu0;
  // Mbit/s is bytes*8/secs/1e6. CPU s/GB is cpu/(bytes/1e9), so 10 CPU seconds for 5e9 bytes
  // prints 2.00. With no bytes it prints 0.
  std::printf("%-10s %8.1f Mbit/s  %6.2f CPU s/GB (all processes of the case)\n", name, bytes * 8 / secs / 1e6,
              bytes > 0 ? cpu / (bytes / 1e9) : 0.0);
}

void OursOurs() {
  SecretKey ka = NewPrivateKey(), kb = NewPrivateKey();
  auto ta = std::make_shared<MemoryTun>(1420, 1024), tb = std::make_shared<MemoryTun>(1420, 1 << 16);
  // Only a is given an endpoint (b's port). b gets no endpoint, like the udp peer, which learns
  // its peer from the first authenticated datagram.
  auto a = MakeDevice(ta, "127.0.0.1", ka), b = MakeDevice(tb, "127.0.0.1", kb);
  (void)a->IpcSet("public_key=" + ToHex(PublicKey(kb.bytes)) + "\nallowed_ip=10.0.0.2/32\nendpoint=127.0.0.1:" +
                  std::to_string(Port(*b)) + "\n");
  (void)b->IpcSet("public_key=" + ToHex(PublicKey(ka.bytes)) + "\nallowed_ip=10.0.0.1/32\n");
  const auto packet = t::Udp(t::ParseIp4("10.0.0.1"), t::ParseIp4("10.0.0.2"), 1, 2, t::Pattern(kPayload, 1));
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> stop{false};
  // Counts payload bytes by taking 28 header bytes off each delivered packet. The 50 ms timeout
  // lets the loop notice stop.
  std::thread sink([&] {
    while (!stop)
      if (auto p = tb->Take(50ms)) got += p->size() - 28;
  });
  // Passes -1 because both engines run in this process, so this process's CPU already covers them.
  Drive("ours-ours", *ta, packet, [&] { return got.load(); }, -1);
  stop = true;
  sink.join();
  a->Close();
  b->Close();
}

// Prints the reason and returns when the namespace and wireguard-go setup cannot be used.
void OursGo() {
  if (auto why = t::InteropUnavailable(); !why.empty()) {
    std::printf("ours-go    skipped: %s\n", why.c_str());
    return;
  }
  t::Netns ns;
  // The name comes from the pid modulo 10000; for example, pid 123456 gives "cxwgb3456".
  const std::string ifname = "cxwgb" + std::to_string(getpid() % 10000);
  t::WireguardGo go(ns, ifname, "/dev/null");
  if (!ns.ok() || !go.Start()) std::abort();
  SecretKey ours = NewPrivateKey(), theirs = NewPrivateKey();
  auto tun = std::make_shared<MemoryTun>(1420, 1024);
  auto dev = MakeDevice(tun, ns.root_ip(), ours);
  const auto pub = PublicKey(ours.bytes);
  // wireguard-go takes our public key in base64, while our engine's configuration takes keys in
  // hex.
  go.Configure(ToHex(theirs.bytes),
               {"listen-port", "51820", "peer",
                caldrix::base64::Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size())),
                "allowed-ips", "10.99.0.1/32", "endpoint", ns.root_ip() + ":" + std::to_string(Port(*dev))});
  ns.Exec({"ip", "addr", "add", "10.99.0.2/24", "dev", ifname});
  ns.Exec({"ip", "link", "set", "mtu", "1420", "up", "dev", ifname});
  (void)dev->IpcSet("public_key=" + ToHex(PublicKey(theirs.bytes)) + "\nallowed_ip=10.99.0.2/32\nendpoint=" +
                    ns.ns_ip() + ":51820\n");
  const int sock = ns.Socket(AF_INET, SOCK_DGRAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9000);
  inet_pton(AF_INET, "10.99.0.2", &a.sin_addr);
  int size = 8 << 20;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  std::atomic<std::uint64_t> got{0};
  // recv returns UDP payload only, so no header bytes are taken off here. The loop ends when recv
  // returns 0 or less, which the shutdown after Drive brings about.
  std::thread sink([&] {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = ::recv(sock, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      got += static_cast<std::uint64_t>(n);
    }
  });
  const auto packet = t::Udp(t::ParseIp4("10.99.0.1"), t::ParseIp4("10.99.0.2"), 1, 9000, t::Pattern(kPayload, 1));
  // The first packets wait for the handshake.
  for (int i = 0; i < 50 && got == 0; ++i) {
    // Makes at most 50 tries 50 ms apart (about 2.5 s) and stops once the sink has counted
    // anything, so Drive's base count starts after the handshake.
    tun->Inject(packet);
    std::this_thread::sleep_for(50ms);
  }
  // Passes wireguard-go's pid so its CPU is counted with this process's.
  Drive("ours-go", *tun, packet, [&] { return got.load(); }, go.pid());
  ::shutdown(sock, SHUT_RDWR);
  sink.join();
  ::close(sock);
  dev->Close();
}

}  // namespace

// The cases run one after the other. ours-go prints a "skipped" line instead of figures when it
// cannot run.
int main() {
  OursOurs();
  OursGo();
}
