/*
 * Provides the shared setup for the trusted-connection tests. A gtest environment tries, before
 * any test, to move the process into a new network namespace and bring up its loopback, and
 * records whether both steps worked. A per-process test PKI is built on first use: its CA file is
 * exported through SSL_CERT_FILE and its folder is removed at exit. Small helpers dial a verifying
 * client connection, look up interfaces, capture command output and fill in a VPN session record.
 */
#include "support/tunnel_fixtures.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "dial/tls_dial.hpp"
#include "support/process.hpp"

namespace caldrix::testing {

namespace {

bool g_netns = false;

// A new network namespace starts with loopback down. The current flags are read first so only
// IFF_UP is added and the other flags are written back unchanged.
bool BringLoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  // Copies the two letters and their terminating zero.
  std::memcpy(ifr.ifr_name, "lo", 3);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Moves the whole program into a fresh network namespace before any test
// runs; it disappears with the program, adapters and routes included.
class NetnsEnvironment : public ::testing::Environment {
 public:
  // True only if both the unshare and the loopback step succeed. Otherwise SKIP_WITHOUT_NETNS
  // skips the tests that need it.
  void SetUp() override { g_netns = ::unshare(CLONE_NEWNET) == 0 && BringLoopbackUp(); }
};

// Registered during static initialization so the environment is in place before gtest runs any
// test; gtest takes ownership of the object.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);

}  // namespace

bool InPrivateNetns() { return g_netns; }

const TestPki& SharedPki() {
  // Each test case runs in a process of its own: the folder with the CA's
  // key goes when the process ends, not one more per case left in /tmp.
  struct OwnedPki {
    // setenv with overwrite 1 replaces any SSL_CERT_FILE already set in the environment.
    OwnedPki() : dir(MakeTempDir()), pki(MakeTestPki(dir)) {
      ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
    }
    OwnedPki(const OwnedPki&) = delete;
    OwnedPki& operator=(const OwnedPki&) = delete;
    ~OwnedPki() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
    std::string dir;
    TestPki pki;
  };
  // A function-local static, so it is built once on the first call and its destructor removes the
  // folder when the process exits.
  static const OwnedPki owned;
  return owned.pki;
}

std::shared_ptr<dial::TlsConn> DialConn(const std::string& address, const std::string& key) {
  // Called only for its side effect: the CA and SSL_CERT_FILE exist before the client context is
  // made.
  SharedPki();
  auto ctx = dial::MakeVerifyingClientContext();
  auto conn = dial::DialDownstreamConn(*ctx, std::chrono::seconds(5), key, address);
  // The failure is recorded as non-fatal and nullptr is returned, so callers must check the
  // pointer before use.
  if (!conn) {
    ADD_FAILURE() << "dial " << address << ": " << conn.error().Text();
    return nullptr;
  }
  return *conn;
}

// if_nametoindex returns 0 for a name that no interface has.
bool AdapterExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  // A popen failure gives an empty string, the same as a command that printed nothing.
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

trusted::VPNSession NatSession(const std::string& key, const std::string& serverAddr, const std::string& assignedIp,
                               const std::string& peerIp, const std::string& ourPrivateHex,
                               const std::string& peerPublicHex, std::chrono::seconds ttl) {
  trusted::VPNSession s;
  s.SessionKey = key;
  s.ServerAddr = serverAddr;
  s.AssignedIP = assignedIp;
  // The peer's one address becomes the only allowed route, as a /32.
  s.AllowedIPs = {peerIp + "/32"};
  s.ClientPrivateKey = ourPrivateHex;
  s.ServerPublicKey = peerPublicHex;
  // The expiry is counted from the moment of the call.
  s.ExpiresAt = std::chrono::system_clock::now() + ttl;
  return s;
}

}  // namespace caldrix::testing
