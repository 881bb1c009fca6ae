/*
 * Runs our WireGuard device against a wireguard-go peer that lives in a network namespace of its
 * own, and checks that traffic crosses intact in both directions. SetUp builds the namespace,
 * starts wireguard-go, creates a Device on an in-memory TUN with a fresh private key, brings it up
 * and reads back the UDP port it listens on. Each test then calls ConfigureThem and ConfigureUs so
 * that each side names the other as its peer. Packets enter our side through tun_->Inject and
 * leave it through tun_->Take. The far side is reached with ordinary UDP sockets opened inside the
 * namespace.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/base64.hpp"
#include "netns.hpp"
#include "packets.hpp"
#include "wg/crypto.hpp"
#include "wg/device.hpp"
#include "wg/memory_tun.hpp"
#include "wg/udp_bind.hpp"
#include "wg/uapi.hpp"

namespace caldrix::wg {
namespace {

using namespace std::chrono_literals;
using testing::Ip4;

// This value is used for our MemoryTun, for the kernel interface in the namespace and for the
// largest test payload: 1420 - 20 (IPv4 header) - 8 (UDP header) = 1392 bytes.
constexpr int kMtu = 1420;
const Ip4 kOurIp = testing::ParseIp4("10.99.0.1");
const Ip4 kTheirIp = testing::ParseIp4("10.99.0.2");

// Our engine on an in-memory TUN in the root namespace; wireguard-go on its
// kernel TUN (10.99.0.2) in a namespace of the test's own.
class WgInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // InteropUnavailable returns an empty string only when root, /dev/net/tun and the tools are
    // all present; otherwise its reason becomes the skip message.
    if (auto why = testing::InteropUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<testing::Netns>();
    ASSERT_TRUE(ns_->ok()) << "could not make the test namespace";
    // The name is "cxwg" plus at most five digits, which stays within Linux's limit on interface
    // name length while differing between concurrent test processes.
    ifname_ = "cxwg" + std::to_string(getpid() % 100000);
    go_ = std::make_unique<testing::WireguardGo>(*ns_, ifname_, ::testing::TempDir() + "/wireguard-go.log");
    ASSERT_TRUE(go_->Start()) << "wireguard-go did not start";

    our_key_ = NewPrivateKey();
    their_key_ = NewPrivateKey();
    tun_ = std::make_shared<MemoryTun>(kMtu);
    // The bind is given the root end of the veth pair, which is the address that ConfigureThem
    // gives wireguard-go as our endpoint.
    auto dev = Device::Create(tun_, std::make_shared<UdpBind>(ns_->root_ip()), log::Logger());
    ASSERT_TRUE(dev);
    dev_ = std::move(*dev);
    // UAPI takes keys as hex, one key=value per line, so the line ends with a newline.
    ASSERT_TRUE(dev_->IpcSet("private_key=" + ToHex(our_key_.bytes) + "\n"));
    ASSERT_TRUE(dev_->Up());
    // The port is only known after Up, so it is read from the device's own UAPI dump rather than
    // chosen by the test.
    const auto get = dev_->IpcGet();
    ASSERT_TRUE(get);
    const auto at = get->find("listen_port=");
    ASSERT_NE(at, std::string::npos);
    // 12 is the length of "listen_port=". For example, "listen_port=40123\n..." gives 40123,
    // because stoi stops at the newline.
    port_ = std::stoi(get->substr(at + 12));
  }

  void TearDown() override {
    if (dev_) dev_->Close();
    if (go_) go_->Stop();
    // go_ must be reset before ns_ because WireguardGo keeps a reference to the Netns and uses it
    // in Stop.
    go_.reset();
    ns_.reset();
  }

  // Our side's peer; `keepalive` makes us start the handshake at once.
  void ConfigureUs(int keepalive) {
    ASSERT_TRUE(dev_->IpcSet("public_key=" + ToHex(PublicKey(their_key_.bytes)) + "\nendpoint=" + ns_->ns_ip() +
                             ":51820\npersistent_keepalive_interval=" + std::to_string(keepalive) +
                             "\nallowed_ip=10.99.0.2/32\n"));
  }

  void ConfigureThem() {
    // wg(8) takes the peer's public key in Base64, so B64 is used here rather than hex. The
    // endpoint carries the port that SetUp read back from our device.
    ASSERT_TRUE(go_->Configure(ToHex(their_key_.bytes),
                               {"listen-port", "51820", "peer", B64(PublicKey(our_key_.bytes)),
                                "allowed-ips", "10.99.0.1/32", "endpoint", ns_->root_ip() + ":" + std::to_string(port_)}));
    ASSERT_EQ(ns_->Exec({"ip", "addr", "add", "10.99.0.2/24", "dev", ifname_}), 0);
    ASSERT_EQ(ns_->Exec({"ip", "addr", "add", "10.98.0.5/24", "dev", ifname_}), 0);
    // Using the same MTU as our TUN lets the largest datagram the tests send (1392 bytes of
    // payload) pass the kernel interface.
    ASSERT_EQ(ns_->Exec({"ip", "link", "set", "mtu", std::to_string(kMtu), "up", "dev", ifname_}), 0);
  }

  static std::string B64(const Key& k);

  // A UDP socket inside the namespace bound to ip:port.
  int NsUdpSocket(const std::string& ip, std::uint16_t port) {
    const int fd = ns_->Socket(AF_INET, SOCK_DGRAM);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // With a 5 s receive timeout, a lost datagram makes recv/recvfrom return -1 instead of
    // blocking, so the size assertion fails rather than hanging.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The next packet out of our TUN that is a UDP datagram to `dport`.
  std::optional<std::vector<std::uint8_t>> TakeUdp(std::uint16_t dport, std::chrono::milliseconds timeout) {
    // Polls in 100 ms slices until the deadline. Packets that don't match are consumed and
    // dropped, so a later call will not see them.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto p = tun_->Take(100ms);
      // The check needs at least 20 + 8 bytes, and byte 9 of the IPv4 header must be protocol 17
      // (UDP). The header is taken as 20 bytes, so the destination port is read at offset 20 + 2 =
      // 22.
      if (!p || p->size() < 28 || (*p)[9] != 17) continue;
      if (testing::Get16(p->data() + 22) == dport) return p;
    }
    return std::nullopt;
  }

  std::unique_ptr<testing::Netns> ns_;
  std::unique_ptr<testing::WireguardGo> go_;
  std::string ifname_;
  SecretKey our_key_, their_key_;
  std::shared_ptr<MemoryTun> tun_;
  std::unique_ptr<Device> dev_;
  int port_ = 0;
};

std::string WgInterop::B64(const Key& k) {
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

TEST_F(WgInterop, PingAndDatagramsOfEverySizeCrossIntact) {
  ConfigureThem();
  ConfigureUs(25);

  // The kernel behind wireguard-go answers our hand-built echo request.
  const auto data = testing::Pattern(56, 1);
  // This is an echo request with id 0x4242, sequence 1 and 56 bytes of data, from our tunnel
  // address to theirs.
  ASSERT_TRUE(tun_->Inject(testing::IcmpEcho(kOurIp, kTheirIp, 0x4242, 1, data)));
  std::optional<std::vector<std::uint8_t>> reply;
  // The loop skips anything else the tunnel delivers within 10 s. A match needs IPv4 protocol 1
  // (ICMP) and ICMP type 0 (echo reply) at offset 20.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    reply = tun_->Take(200ms);
    if (reply && reply->size() >= 28 && (*reply)[9] == 1 && (*reply)[20] == 0) break;
    reply.reset();
  }
  ASSERT_TRUE(reply) << "no echo reply came back through the tunnel";
  // IPv4 source is at offset 12 and destination at 16; ICMP id is at 24, sequence at 26 and data
  // from 28.
  EXPECT_TRUE(std::equal(kTheirIp.begin(), kTheirIp.end(), reply->begin() + 12));
  EXPECT_TRUE(std::equal(kOurIp.begin(), kOurIp.end(), reply->begin() + 16));
  EXPECT_EQ(testing::Get16(reply->data() + 24), 0x4242);
  EXPECT_EQ(testing::Get16(reply->data() + 26), 1);
  EXPECT_EQ(std::vector<std::uint8_t>(reply->begin() + 28, reply->end()), data);

  // Datagrams of many sizes up to the MTU, both ways, bytes intact.
  const int sock = NsUdpSocket("10.99.0.2", 7000);
  ASSERT_GE(sock, 0);
  // 1420 - 28 = 1392, the largest UDP payload that fits one IPv4 packet of MTU size.
  const std::size_t max_payload = kMtu - 28;
  // These sizes sit around the 16 and 512 boundaries plus both extremes. The loop below adds 3,
  // 100, 197, ... up to 1391, so some sizes (100) appear twice.
  std::vector<std::size_t> sizes = {1, 2, 15, 16, 17, 100, 511, 512, 1000, max_payload - 1, max_payload};
  for (std::size_t n = 3; n < max_payload; n += 97) sizes.push_back(n);
  // A buffer far larger than any datagram means recvfrom's return value is the full datagram
  // length, so a wrong size shows up as a mismatch.
  std::vector<std::uint8_t> got(65536);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Seeding with the index gives each round a distinct pattern, so a datagram left over from an
    // earlier round fails the byte comparison.
    const auto payload = testing::Pattern(sizes[i], static_cast<unsigned>(i));
    ASSERT_TRUE(tun_->Inject(testing::Udp(kOurIp, kTheirIp, 5555, 7000, payload)));
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(sock, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_EQ(n, static_cast<ssize_t>(sizes[i])) << "size " << sizes[i];
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin())) << "size " << sizes[i];

    // And back: the namespace answers to our 5555 with a different pattern.
    const auto back = testing::Pattern(sizes[i], static_cast<unsigned>(i + 1000));
    ASSERT_EQ(::sendto(sock, back.data(), back.size(), 0, reinterpret_cast<sockaddr*>(&from), len),
              static_cast<ssize_t>(back.size()));
    auto packet = TakeUdp(5555, 5s);
    ASSERT_TRUE(packet) << "size " << sizes[i];
    // The packet must be exactly a 20-byte IPv4 header, an 8-byte UDP header and the payload, with
    // nothing added or cut.
    ASSERT_EQ(packet->size(), 28 + back.size());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), packet->begin() + 28)) << "size " << sizes[i];
  }
  ::close(sock);

  const auto get = dev_->IpcGet();
  ASSERT_TRUE(get);
  // After traffic has crossed, the handshake time and both byte counters must hold something other
  // than 0.
  EXPECT_EQ(get->find("last_handshake_time_sec=0\n"), std::string::npos) << *get;
  EXPECT_EQ(get->find("rx_bytes=0\n"), std::string::npos) << *get;
  EXPECT_EQ(get->find("tx_bytes=0\n"), std::string::npos) << *get;
}

TEST_F(WgInterop, HandshakeStartedByTheirSideIsAnsweredAndForeignSourcesAreDropped) {
  ConfigureThem();
  // With keepalive 0, ConfigureUs does not make us start a handshake, so the session can only
  // start from their side.
  ConfigureUs(0);  // we stay silent: the first message is theirs

  // From a source outside the networks we allow for that peer: authenticated
  // by the tunnel, yet it must not reach our interface.
  const int foreign = NsUdpSocket("10.98.0.5", 7001);
  ASSERT_GE(foreign, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5556);
  inet_pton(AF_INET, "10.99.0.1", &to.sin_addr);
  const auto hidden = testing::Pattern(40, 9);
  // Their kernel routes 10.99.0.1 into the tunnel; wireguard-go starts the handshake.
  ASSERT_GT(::sendto(foreign, hidden.data(), hidden.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  const int sock = NsUdpSocket("10.99.0.2", 7002);
  ASSERT_GE(sock, 0);
  const auto payload = testing::Pattern(300, 3);
  std::optional<std::vector<std::uint8_t>> packet;
  // The loop tries up to 20 times at 500 ms each, because early datagrams may be lost while their
  // handshake completes. The foreign datagram targets the same port 5556, so each arrival's source
  // at offset 12 is checked and any impostor is recorded as a failure while the loop keeps
  // waiting.
  for (int attempt = 0; attempt < 20 && !packet; ++attempt) {
    ASSERT_GT(::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    packet = TakeUdp(5556, 500ms);
    if (packet && !std::equal(kTheirIp.begin(), kTheirIp.end(), packet->begin() + 12)) {
      ADD_FAILURE() << "a packet from a source outside the allowed list reached the interface";
      packet.reset();
    }
  }
  ASSERT_TRUE(packet) << "their handshake was not answered";
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet->begin() + 28));
  ::close(foreign);
  ::close(sock);
}

TEST_F(WgInterop, PeerRestartedWithAFreshSessionIsFollowed) {
  ConfigureThem();
  ConfigureUs(0);
  // One datagram across the tunnel first proves that a session exists before the peer is
  // restarted.
  const int before = NsUdpSocket("10.99.0.2", 7003);
  ASSERT_GE(before, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5557);
  inet_pton(AF_INET, "10.99.0.1", &to.sin_addr);
  const auto first = testing::Pattern(100, 4);
  ASSERT_GT(::sendto(before, first.data(), first.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(TakeUdp(5557, 5s)) << "no session before the restart";
  ::close(before);

  // The peer forgets everything: our session is stale, its new initiation must win.
  go_->Stop();
  // A new wireguard-go process recreates its interface, so ConfigureThem must run again to restore
  // the key, peer and namespace addresses.
  ASSERT_TRUE(go_->Start());
  ConfigureThem();
  const int after = NsUdpSocket("10.99.0.2", 7004);
  ASSERT_GE(after, 0);
  const auto second = testing::Pattern(200, 5);
  std::optional<std::vector<std::uint8_t>> packet;
  // The loop retries as in the previous test until the new handshake has completed and a datagram
  // gets through.
  for (int attempt = 0; attempt < 20 && !packet; ++attempt) {
    ASSERT_GT(::sendto(after, second.data(), second.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    packet = TakeUdp(5557, 500ms);
  }
  ASSERT_TRUE(packet) << "the restarted peer's handshake was not followed";
  EXPECT_TRUE(std::equal(second.begin(), second.end(), packet->begin() + 28));

  // And our replies travel on the new session too.
  ASSERT_TRUE(tun_->Inject(testing::Udp(kOurIp, kTheirIp, 5557, 7004, first)));
  std::vector<std::uint8_t> got(2048);
  const ssize_t n = ::recv(after, got.data(), got.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(first.size()));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
  ::close(after);
}

}  // namespace
}  // namespace caldrix::wg
