/*
 * Integration tests for creating Linux TUN adapters with LinuxTun and configuring them with
 * configureInterface, checked against the kernel's own view through `ip -j` JSON. Small helpers
 * build a raw IPv4 ICMP echo request to write into an adapter, and ask the kernel which device a
 * given uid's traffic would use and which policy rules point at a table. The tests cover the
 * adapter's life (name, MTU, double close, name reuse, Close waking a blocked Read), addresses and
 * routes in the main table or in a per-user table reached by uid rules, failures that stop or
 * retry, and the TUN driver check. Several tests reuse the same adapter names, so one test's
 * adapter must be closed before another can create it.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <atomic>
#include <cerrno>
#include <future>
#include <nlohmann/json.hpp>

#include "trusted/linux/iface_config.hpp"
#include "trusted/linux/linux_tun.hpp"
#include "dial/net_errors.hpp"
#include "support/tunnel_fixtures.hpp"

namespace caldrix::trusted {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs `ip -j` with stderr discarded and parses without exceptions; a failed command or unparsable
// output yields an empty array, so callers see size 0 instead of a throw.
Json IpJson(const std::string& args) {
  const std::string out = testing::RunCommand("ip -j " + args + " 2>/dev/null");
  auto j = Json::parse(out, nullptr, false);
  return j.is_discarded() ? Json::array() : j;
}

// The Internet checksum: big-endian 16-bit words are summed, and an odd last byte counts as a high
// byte padded with zero.
std::uint16_t Checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  if (n % 2 != 0) sum += std::uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request from `src` to `dst` (IPv4, 8 bytes of payload).
std::vector<std::uint8_t> EchoRequest(std::array<std::uint8_t, 4> src,
                                      std::array<std::uint8_t, 4> dst) {
  // 36 bytes: a 20-byte IPv4 header, an 8-byte ICMP header and 8 bytes of payload; every field not
  // set stays zero.
  std::vector<std::uint8_t> p(20 + 8 + 8, 0);
  // Version 4 with a header of 5 32-bit words, so there are no options.
  p[0] = 0x45;
  // Total length goes only in the low byte, which works because 36 is below 256.
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;  // ttl
  p[9] = 1;   // icmp
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // Summed while bytes 10 and 11 are still zero, as the checksum field must be during the
  // calculation.
  const auto ipSum = Checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(ipSum >> 8);
  p[11] = static_cast<std::uint8_t>(ipSum);
  p[20] = 8;  // echo request
  p[24] = 0x12;
  p[25] = 0x34;  // identifier
  p[27] = 1;     // sequence
  for (int i = 0; i < 8; ++i) p[28 + i] = static_cast<std::uint8_t>('a' + i);
  // The ICMP checksum covers the ICMP header and payload, 16 bytes, with bytes 22 and 23 still
  // zero.
  const auto icmpSum = Checksum(p.data() + 20, p.size() - 20);
  p[22] = static_cast<std::uint8_t>(icmpSum >> 8);
  p[23] = static_cast<std::uint8_t>(icmpSum);
  return p;
}

TEST(LinuxTunTest, AdapterIsUpWithItsNameAndMtuAndGoneAfterClose) {
  SKIP_WITHOUT_NETNS();
  auto tun = LinuxTun::Create(kDefaultTunName, kTunMtu);
  ASSERT_TRUE(tun) << tun.error().Text();
  auto name = (*tun)->Name();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "CaldrixTun0");
  EXPECT_EQ((*tun)->Mtu(), 1420);
  const Json link = IpJson("link show dev CaldrixTun0");
  ASSERT_EQ(link.size(), 1u) << link.dump();
  EXPECT_EQ(link[0].value("mtu", 0), 1420);
  const auto flags = link[0].value("flags", std::vector<std::string>{});
  EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << link.dump();
  EXPECT_EQ(link[0].value("link_type", ""), "none");  // no packet-info header, no Ethernet

  (*tun)->Close();
  (*tun)->Close();  // harmless a second time
  EXPECT_FALSE(testing::AdapterExists("CaldrixTun0"));
  EXPECT_FALSE((*tun)->Name());
}

TEST(LinuxTunTest, RefusesNamesTheKernelWouldAlter) {
  // An empty name, 16 characters (one more than a Linux interface name can hold) and a name
  // containing a slash must all be refused before any adapter exists.
  for (const std::string& name : {std::string(), std::string(16, 'n'), std::string("a/b")}) {
    auto tun = LinuxTun::Create(name, kTunMtu);
    ASSERT_FALSE(tun) << name;
    EXPECT_NE(tun.error().Text().find("invalid adapter name"), std::string::npos);
  }
}

TEST(LinuxTunTest, ANameInUseIsRefusedAndFreeAgainAfterClose) {
  SKIP_WITHOUT_NETNS();
  auto first = LinuxTun::Create("CaldrixTun1", kTunMtu);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = LinuxTun::Create("CaldrixTun1", kTunMtu);
  ASSERT_FALSE(second);
  // The second create fails with EBUSY while the first holds the name; once the first is closed,
  // the same name can be created again.
  EXPECT_TRUE(Is(second.error(), std::errc::device_or_resource_busy)) << second.error().Text();
  (*first)->Close();
  auto third = LinuxTun::Create("CaldrixTun1", kTunMtu);
  ASSERT_TRUE(third) << third.error().Text();
  (*third)->Close();
}

TEST(LinuxTunTest, CloseWakesABlockedRead) {
  SKIP_WITHOUT_NETNS();
  auto tun = LinuxTun::Create("CaldrixTun1", kTunMtu);
  ASSERT_TRUE(tun) << tun.error().Text();
  // The system sends a few packets of its own on a new adapter; the reader
  // takes them and then waits.
  std::atomic<int> packets{0};
  // The reader takes packets until Read fails and returns that error, so the future only becomes
  // ready when Close unblocks it.
  auto pending = std::async(std::launch::async, [&]() -> Error {
    std::vector<std::uint8_t> buf(2000);
    for (;;) {
      auto n = (*tun)->Read(buf);
      if (!n) return n.error();
      ++packets;
    }
  });
  // Still blocked after 300 ms, which shows the reader was waiting and not finished when Close
  // ran.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  (*tun)->Close();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(pending.get(), dial::ErrNetClosed()));
  EXPECT_FALSE(testing::AdapterExists("CaldrixTun1"));
}

TEST(LinuxTunTest, ConfiguredAdapterAnswersAPingWrittenIntoIt) {
  SKIP_WITHOUT_NETNS();
  auto tun = LinuxTun::Create("CaldrixTun2", kTunMtu);
  ASSERT_TRUE(tun) << tun.error().Text();
  ASSERT_TRUE(configureInterface(**tun, "CaldrixTun2", "10.9.0.2/24", {}, nullptr));
  // The system answers an echo request "from the peer" through the adapter.
  ASSERT_TRUE((*tun)->Write(EchoRequest({10, 9, 0, 1}, {10, 9, 0, 2})));
  std::vector<std::uint8_t> buf(2000);
  for (int i = 0; i < 20; ++i) {
    auto n = (*tun)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    // Skip what the system sends on its own (IPv6 router solicitations).
    if (*n < 28 || (buf[0] >> 4) != 4 || buf[9] != 1) continue;
    // ICMP type 0 is an echo reply; the two checks below confirm source and destination are
    // swapped relative to the request.
    EXPECT_EQ(buf[20], 0) << "echo reply";
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 12, buf.begin() + 16),
              (std::vector<std::uint8_t>{10, 9, 0, 2}));
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 16, buf.begin() + 20),
              (std::vector<std::uint8_t>{10, 9, 0, 1}));
    (*tun)->Close();
    return;
  }
  FAIL() << "no echo reply";
}

TEST(ConfigureInterfaceNetlinkTest, AddressMtuAndRoutesAsAsked) {
  SKIP_WITHOUT_NETNS();
  // Created at MTU 1500, so reading back 1420 shows that configureInterface sets the MTU itself.
  auto tun = LinuxTun::Create("CaldrixTun3", 1500);
  ASSERT_TRUE(tun) << tun.error().Text();
  auto sink = std::make_shared<testing::CaptureSink>();
  const log::Logger logger({sink}, log::Level::Debug);
  // An address the adapter must lose: "replace", not "add".
  testing::RunCommand("ip addr add 192.0.2.7/24 dev CaldrixTun3");
  auto st = configureInterface(**tun, "CaldrixTun3", "10.8.0.2/24",
                               {"10.1.2.3/16", "fd00::1/64"}, &logger);
  ASSERT_TRUE(st) << st.error().Text();

  EXPECT_EQ(IpJson("link show dev CaldrixTun3")[0].value("mtu", 0), 1420);
  std::vector<std::string> addrs;
  const Json link = IpJson("addr show dev CaldrixTun3");
  ASSERT_EQ(link.size(), 1u);
  for (const auto& a : link[0]["addr_info"]) {
    addrs.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", -1)));
  }
  EXPECT_EQ(addrs, std::vector<std::string>{"10.8.0.2/24"});

  // Only routes with proto static are listed, which leaves out the kernel's own route for the
  // address's network.
  const Json v4 = IpJson("-4 route show dev CaldrixTun3 proto static");
  ASSERT_EQ(v4.size(), 1u) << v4.dump();
  EXPECT_EQ(v4[0].value("dst", ""), "10.1.0.0/16");
  EXPECT_FALSE(v4[0].contains("gateway"));
  EXPECT_EQ(v4[0].value("metric", 0), 0);
  const Json v6 = IpJson("-6 route show dev CaldrixTun3 proto static");
  ASSERT_EQ(v6.size(), 1u) << v6.dump();
  EXPECT_EQ(v6[0].value("dst", ""), "fd00::/64");
  EXPECT_FALSE(v6[0].contains("gateway"));

  const auto done = sink->WithMsg("adapter configured");
  ASSERT_EQ(done.size(), 1u);
  // One attempt: configuration succeeded at the first try.
  EXPECT_EQ(testing::AttrText(done[0], "attempts"), "1");
  EXPECT_EQ(testing::AttrText(done[0], "comp"), "iface_linux");
  EXPECT_EQ(testing::AttrText(done[0], "iface"), "CaldrixTun3");
  EXPECT_EQ(sink->Count("step 3: routes installed"), 1);

  (*tun)->Close();
}

TEST(ConfigureInterfaceNetlinkTest, AnExistingRouteIsAFinalError) {
  SKIP_WITHOUT_NETNS();
  auto tun = LinuxTun::Create("CaldrixTun3", kTunMtu);
  ASSERT_TRUE(tun) << tun.error().Text();
  testing::RunCommand("ip route add 10.77.0.0/16 dev lo");
  auto sink = std::make_shared<testing::CaptureSink>();
  const log::Logger logger({sink}, log::Level::Debug);
  auto st = configureInterface(**tun, "CaldrixTun3", "10.8.0.2/24",
                               {"10.76.0.0/16", "10.77.1.2/16"}, &logger);
  // Removed before any assertion, so a failing check does not leave the route behind for later
  // tests.
  testing::RunCommand("ip route del 10.77.0.0/16 dev lo");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), std::errc::file_exists)) << st.error().Text();
  // rfind at position 0 is a prefix check: the error names step 3 and the normalised route.
  EXPECT_EQ(st.error().Text().rfind("step3 add route 10.77.0.0/16 via 0.0.0.0: ", 0), 0u)
      << st.error().Text();
  // EEXIST is final: no retries are logged and a single failed attempt is reported.
  EXPECT_EQ(sink->Count("transient ERROR_NOT_FOUND, retrying"), 0);
  const auto failed = sink->WithMsg("configuration failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(testing::AttrText(failed[0], "attempt"), "1");
  // Routes made before the failing one stay.
  const Json kept = IpJson("-4 route show dev CaldrixTun3 proto static");
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0].value("dst", ""), "10.76.0.0/16");
  (*tun)->Close();
}

// The device the kernel picks for traffic of `uid` to `dst`; empty when none.
std::string RouteDevFor(const std::string& dst, int uid) {
  // `ip route get ... uid` applies the policy rules for that uid, so it shows per-user routing.
  const Json r = IpJson("route get " + dst + " uid " + std::to_string(uid));
  return r.empty() ? "" : r[0].value("dev", "");
}

// The rules that lead to `table`: "family uidrange" each.
std::vector<std::string> RulesFor(std::uint32_t table) {
  std::vector<std::string> out;
  for (const char* family : {"-4", "-6"}) {
    for (const auto& r : IpJson(std::string(family) + " rule show")) {
      // Each entry also carries the rule's priority; missing uid fields show as -1.
      if (r.value("table", "") != std::to_string(table)) continue;
      out.push_back(std::string(family) + " " + std::to_string(r.value("uid_start", -1)) + "-" +
                    std::to_string(r.value("uid_end", -1)) + " " + std::to_string(r.value("priority", 0)));
    }
  }
  return out;
}

// A way out for everybody else, as a machine's default route would be.
void AddDefaultRoute() {
  testing::RunCommand("ip link add Uplink0 type veth peer name Uplink1 && ip link set Uplink1 up && "
                      "ip link set Uplink0 up && "
                      "ip addr add 192.0.2.1/24 dev Uplink0 && ip route add default via 192.0.2.254 && "
                      "ip -6 addr add 2001:db8:ffff::1/64 dev Uplink0 nodad && "
                      "ip -6 route add default via 2001:db8:ffff::fe dev Uplink0");
}

// An ordinary user's tunnel: even networks that cover every address change
// only that user's routing; root and other users keep the way they had.
TEST(ConfigureInterfaceNetlinkTest, AUsersTunnelRoutesThatUsersTrafficAlone) {
  SKIP_WITHOUT_NETNS();
  AddDefaultRoute();
  ASSERT_EQ(RouteDevFor("8.8.8.8", 0), "Uplink0");
  auto tun = LinuxTun::Create("CaldrixTun1", kTunMtu);
  ASSERT_TRUE(tun) << tun.error().Text();
  constexpr int kUser = 65534, kOther = 1000;
  const UserRouting routing{kUser, UserTableForSlot(1)};
  const std::vector<std::string> cover = {"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",  "8.0.0.0/5", "16.0.0.0/4",
                                          "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1", "2000::/3"};
  auto st = configureInterface(**tun, "CaldrixTun1", "10.8.0.2/24", cover, nullptr, routing);
  ASSERT_TRUE(st) << st.error().Text();

  struct Way {
    std::string dst;
    int uid;
    std::string dev;
  };
  const Way ways[] = {
      {"8.8.8.8", kUser, "CaldrixTun1"},   {"8.8.8.8", 0, "Uplink0"},        {"8.8.8.8", kOther, "Uplink0"},
      {"10.8.0.9", kUser, "CaldrixTun1"},  {"10.8.0.9", 0, "Uplink0"},       {"10.8.0.9", kOther, "Uplink0"},
      {"2001:db8::1", kUser, "CaldrixTun1"}, {"2001:db8::1", 0, "Uplink0"},  {"2001:db8::1", kOther, "Uplink0"},
  };
  for (const auto& w : ways) EXPECT_EQ(RouteDevFor(w.dst, w.uid), w.dev) << w.dst << " uid " << w.uid;
  // Nothing of the tunnel in the main table, not even its address's network.
  EXPECT_EQ(IpJson("route show dev CaldrixTun1").size(), 0u) << IpJson("route show dev CaldrixTun1").dump();
  // Exactly the nine requested networks go into the user's table.
  EXPECT_EQ(IpJson("route show table " + std::to_string(routing.table) + " dev CaldrixTun1").size(), 9u);
  const std::string uidrange = std::to_string(kUser) + "-" + std::to_string(kUser);
  // One rule per address family, matching only kUser's uid, both at priority 5210.
  EXPECT_EQ(RulesFor(routing.table),
            (std::vector<std::string>{"-4 " + uidrange + " 5210", "-6 " + uidrange + " 5210"}));

  // The user's packets do arrive on the adapter, from its address.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0x08080808);
    ::_exit(::sendto(fd, "user", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  static constexpr std::uint8_t kFromTo[8] = {10, 8, 0, 2, 8, 8, 8, 8};  // source, destination
  std::vector<std::uint8_t> buf(2000);
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    auto n = (*tun)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    seen = *n >= 32 && (buf[0] >> 4) == 4 && buf[9] == 17 && std::equal(kFromTo, kFromTo + 8, buf.begin() + 12);
  }
  EXPECT_TRUE(seen) << "the user's datagram to 8.8.8.8 did not come through the adapter";

  // The rules go on request; the table's routes with the adapter.
  ASSERT_TRUE(RemoveUserRules(routing.table));
  EXPECT_TRUE(RulesFor(routing.table).empty());
  EXPECT_EQ(RouteDevFor("8.8.8.8", kUser), "Uplink0");
  // Removing rules when none are left still succeeds.
  ASSERT_TRUE(RemoveUserRules(routing.table));  // none left: no failure
  (*tun)->Close();
  EXPECT_EQ(IpJson("route show table " + std::to_string(routing.table)).size(), 0u);
  // Deleting one end of the veth pair also removes its peer.
  testing::RunCommand("ip link del Uplink0");
}

// The adapter's address already routes its own network; the same network as
// an allowed one is then in place, in the main table and in a user's.
TEST(ConfigureInterfaceNetlinkTest, TheAddresssOwnNetworkAsAnAllowedNetworkIsAlreadyInPlace) {
  SKIP_WITHOUT_NETNS();
  struct Case {
    std::string assigned;
    std::vector<std::string> allowed;
    std::string probe;  // an address of the assigned network
    std::vector<std::string> want;  // the adapter's routes in the table used
  };
  const Case cases[] = {
      {"198.19.0.2/16", {"198.19.0.0/16", "10.5.0.0/16"}, "198.19.7.7", {"10.5.0.0/16", "198.19.0.0/16"}},
      {"fd00:5::2/64", {"fd00:5::/64", "fd00:6::/64"}, "fd00:5::9", {"fd00:5::/64", "fd00:6::/64"}},
  };
  for (const auto& c : cases) {
    for (const bool forUser : {false, true}) {
      const std::string name = c.assigned + (forUser ? " for a user" : " for root");
      auto tun = LinuxTun::Create("CaldrixTun2", kTunMtu);
      ASSERT_TRUE(tun) << tun.error().Text();
      std::optional<UserRouting> routing;
      if (forUser) routing = UserRouting{4242, UserTableForSlot(2)};
      auto st = configureInterface(**tun, "CaldrixTun2", c.assigned, c.allowed, nullptr, routing);
      ASSERT_TRUE(st) << name << ": " << st.error().Text();
      const std::string table = forUser ? "table " + std::to_string(routing->table) : "";
      const std::string family = c.assigned.find(':') != std::string::npos ? "-6 " : "-4 ";
      const Json routes = IpJson(family + "route show " + table + " dev CaldrixTun2");
      std::set<std::string> dsts;  // IPv6 in the main table: the kernel's metric 256 and ours
      for (const auto& r : routes) {
        // Link-local fe80 routes that the kernel adds to IPv6 adapters are left out of the
        // comparison.
        if (r.value("dst", "").starts_with("fe80:")) continue;
        dsts.insert(r.value("dst", ""));
      }
      EXPECT_EQ(dsts, std::set<std::string>(c.want.begin(), c.want.end())) << name << routes.dump();
      // uid 4242 reaches the address's network through the adapter, whether it is routed for all
      // users or only for 4242.
      EXPECT_EQ(RouteDevFor(c.probe, 4242), "CaldrixTun2") << name;
      if (forUser) {
        // Not even the address's own network in the main table.
        EXPECT_NE(RouteDevFor(c.probe, 0), "CaldrixTun2") << name;
      }
      if (routing) {
        EXPECT_TRUE(RemoveUserRules(routing->table));
      }
      (*tun)->Close();
    }
  }
}

TEST(ConfigureInterfaceNetlinkTest, AVanishedAdapterIsRetriedAsNotFound) {
  SKIP_WITHOUT_NETNS();
  auto tun = LinuxTun::Create("CaldrixTun3", kTunMtu);
  ASSERT_TRUE(tun) << tun.error().Text();
  // The index is read before Close, so configuration targets an interface that no longer exists.
  const int ifIndex = (*tun)->IfIndex();
  (*tun)->Close();
  auto netlink = NewNetlinkConfigurator();
  int pauses = 0;
  // The pause callback counts waits instead of sleeping, so the retry loop finishes at once; 19
  // waits pass before it gives up with step 1's not-found error.
  auto st = configureInterfaceWith(
      *netlink, [&](std::chrono::milliseconds) { ++pauses; }, ifIndex, "10.8.0.2/24",
      {"10.1.0.0/16"}, log::Logger());
  ASSERT_FALSE(st);
  EXPECT_EQ(pauses, 19);
  EXPECT_EQ(st.error().Text().rfind("step1 get ipv4 interface: ", 0), 0u) << st.error().Text();
}

TEST(TunDriverTest, TheCheckOpensTheDeviceNode) {
  auto sink = std::make_shared<testing::CaptureSink>();
  const log::Logger logger({sink}, log::Level::Debug);
  // Only this call has a logger, so exactly one "loaded" message is expected even though the check
  // runs twice.
  auto ok = ensureTunDriver("dev", &logger);
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE(EnsureTunDriver("production", nullptr));
  const auto loaded = sink->WithMsg("/dev/net/tun loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(testing::AttrText(loaded[0], "path"), "/dev/net/tun");
  EXPECT_EQ(testing::AttrText(loaded[0], "env"), "dev");

  // A missing node fails with ENOENT, and the message carries the path both as a name and quoted.
  auto missing = ensureTunDriverAt("/nonexistent/tun", "dev", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "/nonexistent/tun not found at \"/nonexistent/tun\": No such file or directory");
  EXPECT_TRUE(Is(missing.error(), std::errc::no_such_file_or_directory));

  // Opening a directory read-write fails with EISDIR, reported as a load error.
  auto unopenable = ensureTunDriverAt("/", "dev", nullptr);  // a directory: no read-write open
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().Text(), "load / \"/\": Is a directory");
}

}  // namespace
}  // namespace caldrix::trusted
