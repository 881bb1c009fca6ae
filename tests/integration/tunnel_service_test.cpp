/*
 * Integration tests for the reverse-proxy tunnel service. Each test starts a tunnel from a local
 * TCP port to a TLS echo server, which the service trusts through a temporary test CA, and drives
 * it with a blocking plain-TCP client. The fixture builds the CA, points SSL_CERT_FILE at it,
 * starts the echo server and creates the service on a two-thread runner whose logger keeps message
 * texts in MemorySink. Teardown destroys the service before the server, then removes the temporary
 * directory. The tests cover port and upstream-host selection, duplicate starts, the 512-byte
 * session header, session resumption, close propagation, the close callback and direct
 * DialDownstream calls.
 */
#include "p2p/tunnel_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <mutex>

#include "core/runner.hpp"
#include "p2p/tls_dial.hpp"
#include "process.hpp"
#include "support/test_ca.hpp"
#include "support/tls_echo_server.hpp"

namespace caldrix::p2p {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

// Keeps only the message text of each record, under a mutex, because the service logs from runner
// threads while the test thread calls Has.
class MemorySink : public log::Sink {
 public:
  void Write(const log::Record& r) override {
    std::lock_guard lock(mu);
    msgs.push_back(r.msg);
  }
  // Exact-text search over every message seen so far, so a message with other wording, or one
  // logged after the call, is not found.
  bool Has(const std::string& m) {
    std::lock_guard lock(mu);
    return std::find(msgs.begin(), msgs.end(), m) != msgs.end();
  }
  std::mutex mu;
  std::vector<std::string> msgs;
};

// A blocking TCP client of the local listener.
class LocalClient {
 public:
  explicit LocalClient(const std::string& address) {
    auto hp = SplitHostPort(address).value();
    const bool v6 = hp.first.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // A five-second receive timeout keeps Read and PeerClosed from hanging a test when the relay
    // goes quiet; a timed-out recv returns -1, which both treat as the end.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_storage ss{};
    // Both branches set len to the size of the concrete address struct they fill.
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(std::stoi(hp.second)));
      ::inet_pton(AF_INET6, hp.first.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(std::stoi(hp.second)));
      ::inet_pton(AF_INET, hp.first.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    // When connect fails, fd_ stays open and connected_ is false; the destructor still closes the
    // descriptor.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  ~LocalClient() { Close(); }
  bool Connected() const { return connected_; }
  // Inside a void function ASSERT_EQ only returns from Send on a short write; the calling test
  // keeps running.
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), 0), ssize_t(s.size())); }
  // Reads exactly n bytes, or what arrives before the peer closes.
  std::string Read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // Never asks for more than is still missing, so bytes past n stay queued for a later Read.
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      // Zero means an orderly close, and -1 covers both errors and the receive timeout; either way
      // the bytes collected so far are returned.
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the peer has closed (recv returns 0 or an error).
  bool PeerClosed() {
    char c;
    // Consumes one byte if any arrives, so call it only when no more payload is expected; the
    // five-second timeout also yields true.
    return ::recv(fd_, &c, 1, 0) <= 0;
  }
  void Close() {
    // Setting fd_ to -1 makes a later Close, including the destructor's, do nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class TunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    pki_ = testing::MakeTestPki(dir_);
    // Trust the test CA the way every TLS client of the program does.
    ::setenv("SSL_CERT_FILE", pki_.caFile.c_str(), 1);
    server_ = std::make_unique<testing::TlsEchoServer>(pki_);
    sink_ = std::make_shared<MemorySink>();
    // Debug level lets both warnings and debug messages reach the sink; "production" is passed
    // through as given.
    service_ = NewReverseProxyService(runner_.Context(), log::Logger({sink_}, log::Level::Debug),
                                      "production");
  }
  // The service goes first so its listeners and relays stop before the echo server they dial is
  // destroyed; clearing the variable keeps the CA from leaking into later tests.
  void TearDown() override {
    service_.reset();
    server_.reset();
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }

  // Starts a tunnel with the fixed ids "uuid-1"/"obj-1" to the echo server. A failure becomes a
  // non-fatal expectation carrying the error text and yields an empty address.
  std::string Start(const std::string& secret, int port = 0,
                    const std::string& upstream = "127.0.0.1") {
    auto addr = service_->StartTunnel("uuid-1", "obj-1", secret, port, upstream, server_->Address());
    EXPECT_TRUE(addr) << (addr ? "" : addr.error().Text());
    return addr.value_or("");
  }

  // Declared first, so it is destroyed last: the worker threads outlive service_ and the other
  // members.
  IoRunner runner_{2};
  std::string dir_;
  testing::TestPki pki_;
  std::unique_ptr<testing::TlsEchoServer> server_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<TunnelService> service_;
};

int PortOf(const std::string& addr) { return std::stoi(SplitHostPort(addr).value().second); }

TEST_F(TunnelServiceTest, PortRules) {
  // Zero, ports below 1024 and ports above 65535 are each replaced by an ephemeral port of at
  // least 1024 on 127.0.0.1.
  const int outOfRange[] = {0, 80, 1023, 65536};
  for (int port : outOfRange) {
    const std::string addr = Start("k", port);
    EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << port;
    EXPECT_NE(PortOf(addr), port);
    EXPECT_GE(PortOf(addr), 1024);
    service_->QuitTunnel(addr);
  }
  // The bounds 1024 and 65535 are kept exactly; another program may already hold one, so a failed
  // start skips instead of failing.
  for (int port : {1024, 65535}) {
    auto addr = service_->StartTunnel("u", "o", "k", port, "127.0.0.1", server_->Address());
    if (!addr) GTEST_SKIP() << "port " << port << " busy on this machine";
    EXPECT_EQ(*addr, "127.0.0.1:" + std::to_string(port));
    service_->QuitTunnel(*addr);
  }
}

TEST_F(TunnelServiceTest, UpstreamHostRules) {
  const std::string named = Start("k", 0, "localhost");
  EXPECT_EQ(named.rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(sink_->Has("invalid upstream address, defaulting to 127.0.0.1"));
  auto v6 = service_->StartTunnel("u", "o", "k", 0, "::1", server_->Address());
  // The IPv6 loopback may be missing on the machine, so the bracketed form "[::1]:port" is checked
  // only when the start succeeds.
  if (v6) {
    EXPECT_EQ(v6->rfind("[::1]:", 0), 0u) << *v6;
  }
}

TEST_F(TunnelServiceTest, SecondStartOnSameAddressFails) {
  const std::string addr = Start("k");
  // Starting on the exact address already bound fails with an error naming that address. The first
  // tunnel stays the only one listed, with its listen address as UpstreamAddress and the echo
  // server as DownstreamAddress.
  auto again = service_->StartTunnel("u", "o", "k", PortOf(addr), "127.0.0.1", server_->Address());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "proxy on " + addr + " already running");
  ASSERT_EQ(service_->ListTunnels().size(), 1u);
  EXPECT_EQ(service_->ListTunnels()[0].UpstreamAddress, addr);
  EXPECT_EQ(service_->ListTunnels()[0].DownstreamAddress, server_->Address());
}

TEST_F(TunnelServiceTest, RelaysBytesAfterSessionHeader) {
  struct Case {
    const char* name;
    std::string secret;
    std::string wantHeader;
  };
  // The header is always 512 bytes: the secret is padded with zero bytes or cut. For example
  // "key-123" is 7 bytes plus 505 zeros, and 600 'x' are cut to 512.
  const Case cases[] = {
      {"short key", "key-123", std::string("key-123") + std::string(505, '\0')},
      {"long key is cut", std::string(600, 'x'), std::string(512, 'x')},
      {"empty key still sends zeros", "", std::string(512, '\0')},
  };
  // The echo server keeps headers across tunnels, so each case expects exactly one more header
  // than the cases before it.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string addr = Start(c.secret);
    LocalClient client(addr);
    ASSERT_TRUE(client.Connected());
    const std::string payload(200000, 'p');  // several TLS records both ways
    // Sending on its own thread avoids a deadlock: 200000 bytes exceed the socket buffers, so
    // sending everything before reading could stall with the echo unread.
    std::thread writer([&] { client.Send(payload); });
    EXPECT_EQ(client.Read(payload.size()), payload);
    writer.join();
    const auto headers = server_->Headers();
    ASSERT_EQ(headers.size(), seen + 1);
    EXPECT_EQ(headers.back(), c.wantHeader);
    ++seen;
    service_->QuitTunnel(addr);
  }
}

TEST_F(TunnelServiceTest, LaterConnectionsResumeTheTlsSession) {
  const std::string addr = Start("k");
  // Every dial after the first offers the kept session; the test server
  // does not take every offer, so the check is that offers get taken.
  constexpr int kConnections = 10;
  for (int i = 0; i < kConnections; ++i) {
    LocalClient client(addr);
    ASSERT_TRUE(client.Connected());
    client.Send("ping");
    // The session ticket comes before the echo, so it is kept by now.
    ASSERT_EQ(client.Read(4), "ping");
  }
  // Each of the ten local connections dials the downstream anew, so each one sends its own header.
  EXPECT_GE(server_->ResumedConnections(), 1);
  EXPECT_EQ(server_->Headers().size(), std::size_t{kConnections});
}

// Closing the local socket must also close the TLS side; the echo server has to count one closed
// connection within ten seconds.
TEST_F(TunnelServiceTest, LocalCloseClosesDownstreamAtOnce) {
  const std::string addr = Start("k");
  LocalClient client(addr);
  client.Send("ping");
  EXPECT_EQ(client.Read(4), "ping");
  client.Close();
  EXPECT_TRUE(WaitUntil([&] { return server_->ClosedConnections() == 1; }, 10s));
}

// QuitTunnel ends both live relays and the listener, and the callback fires once for the tunnel,
// not once per relay, with no error.
TEST_F(TunnelServiceTest, QuitClosesRelaysAndFiresCallbackOnce) {
  std::mutex mu;
  std::vector<std::string> calls;
  service_->SetOnConnectionCloseCallback(
      [&](const std::string& uuid, const std::string& objId, const std::optional<Error>& err) {
        std::lock_guard lock(mu);
        calls.push_back(uuid + "/" + objId + (err ? "/err" : ""));
      });
  const std::string addr = Start("k");
  LocalClient a(addr), b(addr);
  a.Send("x");
  b.Send("y");
  EXPECT_EQ(a.Read(1), "x");
  EXPECT_EQ(b.Read(1), "y");
  service_->QuitTunnel(addr);
  EXPECT_TRUE(a.PeerClosed());
  EXPECT_TRUE(b.PeerClosed());
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(mu); return !calls.empty(); }, 10s));
  std::this_thread::sleep_for(200ms);  // a second call would arrive by now
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, std::vector<std::string>{"uuid-1/obj-1"});
  EXPECT_TRUE(service_->ListTunnels().empty());
  // The port is free again once the listener is closed.
  EXPECT_TRUE(WaitUntil([&] { return !LocalClient(addr).Connected(); }, 5s));
}

// Quitting an address with no tunnel only logs a warning.
TEST_F(TunnelServiceTest, QuitUnknownOnlyWarns) {
  service_->QuitTunnel("127.0.0.1:1");
  EXPECT_TRUE(sink_->Has("tunnel not found for quitting"));
}

TEST_F(TunnelServiceTest, UntrustedEndpointDropsConnectionButTunnelLives) {
  ::unsetenv("SSL_CERT_FILE");
  // The service is rebuilt after the variable is cleared. The accepted local connection is then
  // dropped, a failed downstream dial is logged, the tunnel stays listed and the server never sees
  // a header.
  service_ = NewReverseProxyService(runner_.Context(), log::Logger({sink_}), "production");
  const std::string addr = Start("k");
  LocalClient client(addr);
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_TRUE(WaitUntil([&] { return sink_->Has("failed to connect to downstream"); }, 10s));
  EXPECT_EQ(service_->ListTunnels().size(), 1u);
  EXPECT_TRUE(server_->Headers().empty());
}

TEST_F(TunnelServiceTest, CallbackFailureIsContained) {
  // A throwing callback must not escape; the service logs it instead.
  service_->SetOnConnectionCloseCallback(
      [](const std::string&, const std::string&, const std::optional<Error>&) {
        throw std::runtime_error("boom");
      });
  const std::string addr = Start("k");
  service_->QuitTunnel(addr);
  EXPECT_TRUE(WaitUntil([&] { return sink_->Has("OnConnectionCloseCallback panicked"); }, 10s));
}

TEST_F(TunnelServiceTest, DialDownstreamSendsHeaderOnlyForAKey) {
  auto ctx = MakeVerifyingClientContext();
  auto dial = [&](const std::string& key) {
    // Each dial is a coroutine on its own strand of the runner's context, and get() blocks the
    // test thread until it ends, so the by-reference captures stay valid.
    auto strand = boost::asio::make_strand(runner_.Context());
    return boost::asio::co_spawn(
               strand,
               [&, key]() -> boost::asio::awaitable<bool> {
                 // The double dereference reaches the stream inside the returned result.
                 auto s = co_await DialDownstream(*ctx, 5s, key, server_->Address());
                 if (!s) co_return false;
                 std::string data = "after";
                 co_await boost::asio::async_write(**s, boost::asio::buffer(data),
                                                   boost::asio::use_awaitable);
                 co_return true;
               },
               boost::asio::use_future)
        .get();
  };
  server_->SetHeaderSize(5);  // reads the first five bytes the dialer sends
  ASSERT_TRUE(dial(""));
  ASSERT_TRUE(WaitUntil([&] { return server_->Headers().size() == 1; }, 10s));
  // With an empty key no header goes out, so the first five bytes the server reads are the payload
  // "after".
  EXPECT_EQ(server_->Headers()[0], "after");
  ASSERT_TRUE(dial("sess"));
  ASSERT_TRUE(WaitUntil([&] { return server_->Headers().size() == 2; }, 10s));
  // With key "sess" the first five bytes are the four key bytes plus the first zero of padding, so
  // the header comes before any payload.
  EXPECT_EQ(server_->Headers()[1], std::string("sess") + '\0');
}

TEST_F(TunnelServiceTest, DialDownstreamFailureNamesAddress) {
  auto ctx = MakeVerifyingClientContext();
  auto strand = boost::asio::make_strand(runner_.Context());
  auto err = boost::asio::co_spawn(
                 strand,
                 [&]() -> boost::asio::awaitable<std::string> {
                   // Nothing listens on port 1 of loopback, so the dial fails and its text must
                   // begin with "tls dial" and the address.
                   auto s = co_await DialDownstream(*ctx, 5s, "k", "127.0.0.1:1");
                   co_return s ? std::string() : s.error().Text();
                 },
                 boost::asio::use_future)
                 .get();
  EXPECT_EQ(err.rfind("tls dial 127.0.0.1:1: ", 0), 0u) << err;
}

}  // namespace
}  // namespace caldrix::p2p
