#include "forward/tunnel_service.hpp"

#include "core/host_port.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/runner.hpp"
#include "dial/tls_dial.hpp"
#include "support/process.hpp"
#include "support/test_pki.hpp"
#include "support/loopback_peers.hpp"
#include "support/tls_echo_server.hpp"
#include "support/capture_sink.hpp"
#include "support/proc_scan.hpp"

namespace caldrix::forward {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

using caldrix::testing::TcpClient;

class TunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    pki_ = testing::MakeTestPki(dir_);
    // Trust the test CA the way every TLS client of the program does.
    ::setenv("SSL_CERT_FILE", pki_.caFile.c_str(), 1);
    server_ = std::make_unique<testing::TlsEchoServer>(pki_);
    sink_ = std::make_shared<testing::CaptureSink>();
    service_ = NewReverseProxyService(runner_.Context(), log::Logger({sink_}, log::Level::Debug));
  }
  void TearDown() override {
    service_.reset();
    server_.reset();
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }

  std::string Start(const std::string& secret, int port = 0,
                    const std::string& upstream = "127.0.0.1") {
    auto addr = service_->StartTunnel("uuid-1", "obj-1", secret, port, upstream, server_->Address());
    EXPECT_TRUE(addr) << (addr ? "" : addr.error().Text());
    return addr.value_or("");
  }

  // Whether a connection to the forward on `addr` gets its bytes echoed.
  static bool RelaysPing(const std::string& addr) {
    TcpClient client(addr);
    return client.Connected() && client.Send("ping") && client.Read(4) == "ping";
  }

  IoRunner runner_{2};
  std::string dir_;
  testing::TestPki pki_;
  std::unique_ptr<testing::TlsEchoServer> server_;
  std::shared_ptr<testing::CaptureSink> sink_;
  std::unique_ptr<TunnelService> service_;
};

int PortOf(const std::string& addr) { return std::stoi(net::SplitHostPort(addr).value().port); }

TEST_F(TunnelServiceTest, PortRules) {
  const int outOfRange[] = {0, 80, 1023, 65536};
  for (int port : outOfRange) {
    const std::string addr = Start("k", port);
    EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << port;
    EXPECT_NE(PortOf(addr), port);
    EXPECT_GE(PortOf(addr), 1024);
    service_->QuitTunnel(addr);
  }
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
  EXPECT_TRUE(sink_->Count("invalid upstream address, defaulting to 127.0.0.1") > 0);
  // Addresses other machines could reach fall back to loopback too.
  for (const char* open : {"0.0.0.0", "::", "192.168.1.10", "10.0.0.1"}) {
    const std::string addr = Start("k", 0, open);
    EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << open << " gave " << addr;
  }
  EXPECT_EQ(Start("k", 0, "127.0.0.5").rfind("127.0.0.5:", 0), 0u);
  auto v6 = service_->StartTunnel("u", "o", "k", 0, "::1", server_->Address());
  if (v6) {
    EXPECT_EQ(v6->rfind("[::1]:", 0), 0u) << *v6;
  }
}

TEST_F(TunnelServiceTest, SecondStartOnSameAddressFails) {
  const std::string addr = Start("k");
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
  const Case cases[] = {
      {"short key", "key-123", std::string("key-123") + std::string(505, '\0')},
      {"long key is cut", std::string(600, 'x'), std::string(512, 'x')},
      {"empty key still sends zeros", "", std::string(512, '\0')},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string addr = Start(c.secret);
    TcpClient client(addr);
    ASSERT_TRUE(client.Connected());
    const std::string payload(200000, 'p');  // several TLS records both ways
    std::thread writer([&] { EXPECT_TRUE(client.Send(payload)); });
    EXPECT_EQ(client.Read(payload.size()), payload);
    writer.join();
    const auto headers = server_->Headers();
    ASSERT_EQ(headers.size(), seen + 1);
    EXPECT_EQ(headers.back(), c.wantHeader);
    ++seen;
    service_->QuitTunnel(addr);
  }
}

// The window's figures: open connections while relays run, and every byte
// each way counted once, through the real relay and TLS endpoint.
TEST_F(TunnelServiceTest, CountsOpenConnectionsAndBytesEachWay) {
  const std::string addr = Start("count-key");
  const auto traffic = [&] { return service_->Traffic(addr).value_or(TrafficSnapshot{~0ull, ~0ull, ~0u}); };
  EXPECT_EQ(traffic().openConnections, 0u);
  EXPECT_EQ(traffic().bytesOut, 0u);

  const std::string big(300000, 'b');  // more than one copy buffer and many TLS records
  TcpClient first(addr), second(addr);
  ASSERT_TRUE(first.Connected() && second.Connected());
  std::thread writer([&] { EXPECT_TRUE(first.Send(big)); });
  EXPECT_EQ(first.Read(big.size()), big);
  writer.join();
  ASSERT_TRUE(second.Send("hello"));
  EXPECT_EQ(second.Read(5), "hello");
  EXPECT_EQ(traffic().openConnections, 2u);
  EXPECT_EQ(traffic().bytesOut, big.size() + 5);
  EXPECT_EQ(traffic().bytesIn, big.size() + 5);

  first.Close();
  EXPECT_TRUE(WaitUntil([&] { return traffic().openConnections == 1u; }, 10s));
  second.Close();
  EXPECT_TRUE(WaitUntil([&] { return traffic().openConnections == 0u; }, 10s));
  // Totals stay with the forward after its connections end.
  EXPECT_EQ(traffic().bytesOut, big.size() + 5);

  EXPECT_FALSE(service_->Traffic("127.0.0.1:1"));
  service_->QuitTunnel(addr);
  EXPECT_FALSE(service_->Traffic(addr));
}

TEST_F(TunnelServiceTest, LaterConnectionsResumeTheTlsSession) {
  const std::string addr = Start("k");
  // Every dial after the first offers the kept session, and every offer is
  // good: relayed connections end without a close_notify, which must not
  // spoil the kept session.
  constexpr int kConnections = 10;
  for (int i = 0; i < kConnections; ++i) {
    TcpClient client(addr);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("ping"));
    // The session ticket comes before the echo, so it is kept by now.
    ASSERT_EQ(client.Read(4), "ping");
  }
  EXPECT_EQ(server_->ResumedConnections(), kConnections - 1);
  EXPECT_EQ(server_->Headers().size(), std::size_t{kConnections});
}

TEST_F(TunnelServiceTest, LocalCloseClosesDownstreamAtOnce) {
  const std::string addr = Start("k");
  TcpClient client(addr);
  ASSERT_TRUE(client.Send("ping"));
  EXPECT_EQ(client.Read(4), "ping");
  client.Close();
  EXPECT_TRUE(WaitUntil([&] { return server_->ClosedConnections() == 1; }, 10s));
}

// A child of the client (the mount daemon) that held a forward's listener
// kept its port listening after the forward was removed.
TEST_F(TunnelServiceTest, ItsListenerIsNotInheritedByChildren) {
  const std::string addr = Start("k");
  TcpClient client(addr);
  ASSERT_TRUE(client.Send("ping"));
  ASSERT_EQ(client.Read(4), "ping");  // accepted and relayed
  const auto sockets = testing::OwnSocketsOnLocalPort(PortOf(addr));
  EXPECT_GE(sockets.size(), 2u) << "the listener and the accepted connection";
  EXPECT_EQ(testing::InheritedByChildren(sockets), std::vector<int>{});
}

TEST_F(TunnelServiceTest, QuitClosesRelaysAndFiresCallbackOnce) {
  std::mutex mu;
  std::vector<std::string> calls;
  service_->SetOnConnectionCloseCallback(
      [&](const std::string& uuid, const std::string& objId, const std::optional<Error>& err) {
        std::lock_guard lock(mu);
        calls.push_back(uuid + "/" + objId + (err ? "/err" : ""));
      });
  const std::string addr = Start("k");
  TcpClient a(addr), b(addr);
  ASSERT_TRUE(a.Send("x"));
  ASSERT_TRUE(b.Send("y"));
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
  EXPECT_TRUE(WaitUntil([&] { return !TcpClient(addr).Connected(); }, 5s));
}

TEST_F(TunnelServiceTest, QuitUnknownOnlyWarns) {
  const std::string addr = Start("k");
  service_->QuitTunnel("127.0.0.1:1");
  EXPECT_TRUE(sink_->Count("tunnel not found for quitting") > 0);
  // The forward that was there is untouched.
  ASSERT_EQ(service_->ListTunnels().size(), 1u);
  EXPECT_EQ(service_->ListTunnels()[0].UpstreamAddress, addr);
  EXPECT_TRUE(RelaysPing(addr));
}

TEST_F(TunnelServiceTest, UntrustedEndpointDropsConnectionButTunnelLives) {
  ::unsetenv("SSL_CERT_FILE");
  service_ = NewReverseProxyService(runner_.Context(), log::Logger({sink_}));
  const std::string addr = Start("k");
  TcpClient client(addr);
  EXPECT_TRUE(client.PeerClosed());
  EXPECT_TRUE(WaitUntil([&] { return sink_->Count("failed to connect to downstream") > 0; }, 10s));
  EXPECT_EQ(service_->ListTunnels().size(), 1u);
  EXPECT_TRUE(server_->Headers().empty());
}

TEST_F(TunnelServiceTest, CallbackFailureIsContained) {
  std::atomic<int> calls{0};
  service_->SetOnConnectionCloseCallback(
      [&](const std::string&, const std::string&, const std::optional<Error>&) {
        ++calls;
        throw std::runtime_error("boom");
      });
  const std::string addr = Start("k");
  service_->QuitTunnel(addr);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }, 10s));
  // The throw ended neither the service nor the threads that run it: the
  // quit completed and a new forward relays, and its quit calls back again.
  EXPECT_TRUE(service_->ListTunnels().empty());
  const std::string next = Start("k");
  EXPECT_TRUE(RelaysPing(next));
  service_->QuitTunnel(next);
  EXPECT_TRUE(WaitUntil([&] { return calls.load() == 2; }, 10s));
}

// Dials `address`, sends `payload` and reads `back` bytes (all of the
// payload by default): what came back, or the first error.
Result<std::string> DialAndEcho(IoRunner& runner, std::chrono::nanoseconds timeout,
                                const std::string& key, const std::string& address,
                                const std::string& payload,
                                std::size_t back = std::string::npos) {
  auto ctx = dial::MakeVerifyingClientContext();
  auto strand = boost::asio::make_strand(runner.Context());
  return boost::asio::co_spawn(
             strand,
             [&]() -> boost::asio::awaitable<Result<std::string>> {
               auto s = co_await dial::DialDownstream(*ctx, timeout, key, address);
               if (!s) co_return Fail(s.error());
               if (auto werr = co_await (*s)->WriteAll(boost::asio::buffer(payload))) {
                 co_return Fail(Error::FromCode(werr));
               }
               std::string echo(std::min(back, payload.size()), '\0');
               std::size_t got = 0;
               while (got < echo.size()) {
                 auto [rerr, n] =
                     co_await (*s)->ReadSome(boost::asio::buffer(echo.data() + got, echo.size() - got));
                 if (rerr) co_return Fail(Error::FromCode(rerr));
                 got += n;
               }
               co_return echo;
             },
             boost::asio::use_future)
      .get();
}

TEST_F(TunnelServiceTest, DialDownstreamSendsHeaderOnlyForAKey) {
  server_->SetHeaderSize(5);  // reads the first five bytes the dialer sends
  const std::string payload = "after" + std::string(100000, 'q');
  auto plain = DialAndEcho(runner_, 5s, "", server_->Address(), payload, payload.size() - 5);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, payload.substr(5));
  ASSERT_TRUE(WaitUntil([&] { return server_->Headers().size() == 1; }, 10s));
  EXPECT_EQ(server_->Headers()[0], "after");
  auto keyed = DialAndEcho(runner_, 5s, "sess", server_->Address(), "x");
  ASSERT_TRUE(keyed) << keyed.error().Text();
  ASSERT_TRUE(WaitUntil([&] { return server_->Headers().size() == 2; }, 10s));
  EXPECT_EQ(server_->Headers()[1], std::string("sess") + '\0');
}

TEST_F(TunnelServiceTest, DialDownstreamFailureNamesAddress) {
  auto err = DialAndEcho(runner_, 5s, "k", "127.0.0.1:1", "x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text().rfind("tls dial 127.0.0.1:1: ", 0), 0u) << err.error().Text();
}

TEST_F(TunnelServiceTest, DialChecksTheNameOrAddressInTheCertificate) {
  struct Case {
    std::vector<std::string> certHosts;
    std::string dialHost;
    bool ok;
  };
  const Case cases[] = {
      {{"localhost"}, "localhost", true},
      {{"127.0.0.1"}, "127.0.0.1", true},
      {{"portal.test"}, "127.0.0.1", false},
      {{"127.0.0.2"}, "127.0.0.1", false},
      {{"portal.test", "127.0.0.1"}, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certHosts.front() + " dialled as " + c.dialHost);
    const std::string dir = testing::MakeTempDir();
    const auto pki = testing::MakeTestPki(dir, c.certHosts);
    ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
    testing::TlsEchoServer server(pki);
    server.SetHeaderSize(0);
    auto echo = DialAndEcho(runner_, 5s, "", net::JoinHostPort(c.dialHost, server.Port()), "ping");
    if (c.ok) {
      EXPECT_TRUE(echo) << echo.error().Text();
      EXPECT_EQ(echo.value_or(""), "ping");
    } else {
      ASSERT_FALSE(echo);
      EXPECT_NE(echo.error().Text().find("certificate verify failed"), std::string::npos)
          << echo.error().Text();
    }
    std::filesystem::remove_all(dir);
  }
}

TEST_F(TunnelServiceTest, DialGivesUpWhenTheHandshakeStalls) {
  // A listener that never accepts: connecting succeeds, the handshake never ends.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto err = DialAndEcho(runner_, 300ms, "k", net::JoinHostPort("127.0.0.1", ntohs(a.sin_port)), "x");
  ::close(fd);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Text().find("timed out"), std::string::npos) << err.error().Text();
}

}  // namespace
}  // namespace caldrix::forward

namespace caldrix::forward {
namespace {

std::size_t EntriesIn(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The entry count once it stayed the same for a quarter of a second (at
// most 5 s).
std::size_t SettledEntriesIn(const char* dir) {
  std::size_t last = EntriesIn(dir);
  int same = 0;
  for (int i = 0; i < 100 && same < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = EntriesIn(dir);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// A raw loopback connection to a forward: sends `payload` from a thread of
// its own and reads until the far side closes. Returns the bytes that came
// back, or nullopt when the connection was still open after `limit`.
std::optional<std::size_t> PushUntilClosed(const std::string& address, const std::string& payload,
                                           std::chrono::seconds limit) {
  const auto [host, port] = net::SplitHostPort(address).value();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < payload.size()) {
      const ssize_t n = ::send(fd, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the far side is gone
      off += static_cast<std::size_t>(n);
    }
  });
  std::optional<std::size_t> got = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      got = std::nullopt;
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed or reset: what we wait for
    *got += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return got;
}

// The endpoint cuts one forwarded connection in the middle of a transfer:
// that connection ends at once, its forward lives on (a failed relay never
// stops its tunnel, so its item keeps its state and no close is reported),
// the other forward's transfer is whole, and once both forwards are quit no
// thread or descriptor is left behind.
TEST_F(TunnelServiceTest, AForwardCutMidTransferLeaksNothingAndTheOtherGoesOn) {
  std::mutex mu;
  std::vector<std::string> closes;
  service_->SetOnConnectionCloseCallback(
      [&](const std::string&, const std::string& objId, const std::optional<Error>&) {
        std::lock_guard lock(mu);
        closes.push_back(objId);
      });
  const auto closed = [&] {
    std::lock_guard lock(mu);
    return closes;
  };
  // A first forward and relay make what the service keeps for the run (TLS
  // context, session cache) before anything is counted.
  {
    const std::string warm = Start("warm");
    TcpClient c(warm);
    ASSERT_TRUE(c.Send("w"));
    ASSERT_EQ(c.Read(1), "w");
    service_->QuitTunnel(warm);
    ASSERT_TRUE(WaitUntil([&] { return closed().size() == 1; }, 10s));
  }
  // The warm relay's sockets may still be closing: count once they settled.
  const std::size_t threads = SettledEntriesIn("/proc/self/task");
  const std::size_t fds = SettledEntriesIn("/proc/self/fd");

  server_->DropAfter("cut", 256 * 1024);
  auto cut = service_->StartTunnel("uuid-1", "obj-cut", "cut-key", 0, "127.0.0.1", server_->Address());
  auto kept = service_->StartTunnel("uuid-1", "obj-kept", "kept-key", 0, "127.0.0.1", server_->Address());
  ASSERT_TRUE(cut && kept);

  std::string payload(4 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  TcpClient whole(*kept);
  ASSERT_TRUE(whole.Connected());
  std::thread keptWriter([&] { EXPECT_TRUE(whole.Send(payload)); });
  const auto cutGot = PushUntilClosed(*cut, payload, 30s);
  EXPECT_EQ(whole.Read(payload.size()), payload);
  keptWriter.join();
  ASSERT_TRUE(cutGot.has_value()) << "the cut connection was never closed";
  // The far end cuts only after echoing 256 KiB; how much of that echo still
  // reaches the client is up to TCP (the far end's reset can discard what
  // the relay had not read yet), so only "not all of it" is certain.
  EXPECT_LT(*cutGot, payload.size());

  // Both forwards live on, and the cut one relays a new connection.
  EXPECT_EQ(service_->ListTunnels().size(), 2u);
  EXPECT_EQ(closed().size(), 1u);
  {
    TcpClient again(*cut);
    ASSERT_TRUE(again.Send("ping"));
    EXPECT_EQ(again.Read(4), "ping");
  }

  whole.Close();
  service_->QuitTunnel(*cut);
  service_->QuitTunnel(*kept);
  ASSERT_TRUE(WaitUntil([&] { return closed().size() == 3; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return EntriesIn("/proc/self/task") == threads; }, 10s))
      << EntriesIn("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(WaitUntil([&] { return EntriesIn("/proc/self/fd") == fds; }, 10s))
      << EntriesIn("/proc/self/fd") << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace caldrix::forward
