/*
 * Integration tests for the portal HTTP client, run against the portal simulator process. They
 * cover header canonicalisation, body encoding by content type, proxy choice from the environment,
 * the retry rule, mutual TLS from a certificate pair under the temporary config tree, connection
 * reuse and the reply size cap. Under the retry rule, only attempts that overrun their time limit
 * are tried again. Most tests use the PortalSimTest fixture: StartSim brings up the simulator, and
 * tmp_ is the root under which the client looks for its certificate pair. Tests change
 * SSL_CERT_FILE, HTTPS_PROXY and NO_PROXY in place, so each client is built only after the
 * environment it should see has been set.
 */
#include "portal/portal_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/host_port.hpp"
#include "core/runner.hpp"
#include "core/text.hpp"
#include "support/portal_sim_fixture.hpp"
#include "support/process.hpp"
#include "support/run_sync.hpp"
#include "support/test_pki.hpp"
#include "test_ca.hpp"  // the simulator's CA
#include "support/tls_test_server.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using portal::Body;
using portal::Client;
using portal::Timings;

// Shortened so a stall costs milliseconds, not minutes.
Timings FastTimings() { return Timings{300ms, {20ms, 20ms, 20ms, 20ms}}; }

// Adds a log-capturing client factory and helpers that aim requests at the running simulator.
class PortalClientTest : public PortalSimTest {
 protected:
  // Every client shares sink_, so a test can assert which Info, Warn or Error lines construction
  // logged. The fast timings keep retry tests short.
  std::shared_ptr<Client> NewClient() { return NewPortalClient(log::Logger({sink_}), FastTimings()); }

  // Places the simulator's client pair where the client looks for it.
  void InstallClientPair(const std::string& cert, const std::string& key) {
    // The pair must sit at tmp_/config/CaldrixClient/client.crt and client.key. The client only
    // looks for it when it is built, so install the pair before calling NewClient.
    const fs::path dir = fs::path(tmp_) / "config" / "CaldrixClient";
    fs::create_directories(dir);
    fs::copy_file(cert, dir / "client.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(key, dir / "client.key", fs::copy_options::overwrite_existing);
  }

  // Appends path to the simulator's base URL and blocks on the coroutine through RunSync. The
  // result is an error only when no HTTP reply was obtained; a 500 still comes back as a Response.
  Result<portal::Response> Send(Client& c, std::string method, std::string path, Body body,
                                       portal::Headers headers, std::string contentType) {
    return RunSync(c.SendRequestToURL(std::move(method), sim_->url + path, std::move(body),
                                      std::move(headers), std::move(contentType)));
  }

  // Shared with every client the fixture builds, so records from all clients in one test collect
  // together.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// The echo route replies with JSON describing the request it saw. Its fields include "headers" and
// "body".
nlohmann::json Echoed(const portal::Response& r) { return nlohmann::json::parse(r.body); }

// Each entry of "headers" is a [name, value] pair; only the name is kept, with its letter case
// exactly as received.
std::vector<std::string> HeaderNames(const nlohmann::json& echo) {
  std::vector<std::string> names;
  for (const auto& h : echo.at("headers")) names.push_back(h.at(0));
  return names;
}

// Three user headers in odd case, one of which tries to override the client version.
TEST_F(PortalClientTest, HeadersAreCanonicalAndTheClientVersionIsAlwaysOurs) {
  StartSim();
  auto client = NewClient();
  auto r = Send(*client, "GET", "/_sim/echo", std::monostate{},
                {{"x-custom-header", "v1"}, {"x-CLIENT-version", "forged"}, {"X-BULK-KEY", "k"}},
                "application/json");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  const auto echo = Echoed(*r);
  const auto names = HeaderNames(echo);
  // Every name must arrive in canonical form: x-custom-header becomes X-Custom-Header.
  for (const char* want : {"X-Custom-Header", "X-Client-Version", "X-Bulk-Key", "Content-Type"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // Counted case-insensitively, so a forged copy that kept its own spelling would still be caught.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return text::EqualFold(n, "x-client-version"); }),
            1);
  // The forged "forged" value is replaced, never merged.
  EXPECT_EQ(RecordedHeader(echo, "X-Client-Version"), "3.0.2");
  // A GET with a content type but no body announces the type and sends nothing.
  EXPECT_EQ(RecordedHeader(echo, "Content-Type"), "application/json");
  EXPECT_EQ(echo.at("body"), "");
  EXPECT_FALSE(client->MutualTLS());
  EXPECT_TRUE(sink_->Has(log::Level::Info, "Starting HTTP client without mTLS"));
}

TEST_F(PortalClientTest, BodiesAreEncodedByContentType) {
  StartSim();
  auto client = NewClient();
  struct Case {
    Body body;
    std::string contentType;
    std::string wantBody;
  };
  // The form case gives its pairs as b then a, and expects them sorted by key with the space
  // encoded as '+'. The bytes case holds a leading 0x01, so its length is passed explicitly.
  const std::vector<Case> cases = {
      {portal::FormBody{{{"b", "2"}, {"a", "x y"}}}, "application/x-www-form-urlencoded",
       "a=x+y&b=2"},
      {portal::TextBody{"plain words"}, "text/plain", "plain words"},
      {portal::JsonBody{{{"k", 1}}}, "application/json", "{\"k\":1}"},
      {portal::BytesBody{std::string("\x01raw", 4)}, "application/octet-stream",
       std::string("\x01raw", 4)},
      // A body without a content type is not sent.
      {portal::TextBody{"dropped"}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = Send(*client, "POST", "/_sim/echo", c.body, {}, c.contentType);
    ASSERT_TRUE(r) << r.error().Text();
    const auto echo = Echoed(*r);
    // The content type is streamed as context, so a failing case names itself.
    EXPECT_EQ(echo.at("body"), c.wantBody) << c.contentType;
    EXPECT_EQ(RecordedHeader(echo, "Content-Type"), c.contentType);
  }
}

// Runs EncodeBody directly, without a server, to check the exact error text for each mismatch
// between body type and content type.
TEST(EncodeBodyTest, WrongBodyShapesAreRefusedWithTheirTexts) {
  struct Case {
    Body body;
    std::string contentType;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {portal::JsonBody{1}, "text/plain", "expected string for text/plain content-type"},
      {portal::TextBody{"a=b"}, "application/x-www-form-urlencoded",
       "invalid body for content-type application/x-www-form-urlencoded"},
      {portal::TextBody{"x"}, "application/octet-stream",
       "body must be []byte for custom content-types"},
  };
  for (const auto& c : cases) {
    auto r = portal::EncodeBody(c.body, c.contentType);
    ASSERT_FALSE(r) << c.contentType;
    EXPECT_EQ(r.error().Text(), c.wantError);
  }
  // These two bytes are not valid UTF-8, so they cannot be serialised as a JSON string. Only the
  // prefix of the error is fixed.
  auto bad = portal::EncodeBody(portal::TextBody{"\xff\xfe"}, "application/json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("error during JSON serialization: ")) << bad.error().Text();
}

TEST(CanonicalHeaderKeyTest, Table) {
  // Each dash-separated word gets an upper-case first letter and lower-case rest. A key containing
  // a space is returned unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-client-version", "X-Client-Version"}, {"X-BULK-FIRST-TIME", "X-Bulk-First-Time"},
      {"x-webdav", "X-Webdav"},                 {"content-type", "Content-Type"},
      {"x-os-name", "X-Os-Name"},               {"bad header", "bad header"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(portal::CanonicalHeaderKey(in), want) << in;
}

TEST(ProxyFromEnvironmentTest, Table) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  // For https URLs, HTTPS_PROXY or https_proxy applies and HTTP_PROXY does not. A NO_PROXY entry
  // matches the host and its subdomains, with or without a leading dot. An entry with a port
  // matches only that port, so portal.example:80 misses an https URL on the default port. "*"
  // exempts every host.
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://portal.example:8443/x", "http://p:1"},
      {{{"https_proxy", "http://p:2"}}, "https://portal.example/x", "http://p:2"},
      {{{"HTTP_PROXY", "http://p:3"}}, "https://portal.example/x", ""},
      {{{"HTTP_PROXY", "http://p:3"}}, "http://portal.example/x", "http://p:3"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.org, .example"}},
       "https://portal.example/x", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "portal.example"}}, "https://a.portal.example/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "portal.example:80"}}, "https://portal.example/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://portal.example/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.example"}}, "https://portal.example/",
       "http://p:1"},
  };
  for (const auto& c : cases) {
    // Stands in for getenv. Unset variables read as empty strings, so each case sees only its own
    // map.
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(portal::ProxyFromEnvironment(c.url, env), c.want) << c.url;
  }
}

// A 500 is an answer, not a stall: one recorded call, with status and body passed through.
TEST_F(PortalClientTest, ServerErrorsAreReturnedWithoutRetry) {
  StartSim({{"failures", {{{"path", "/_sim/echo"}, {"status", 500}, {"body", "boom"}}}}});
  auto client = NewClient();
  auto r = Send(*client, "GET", "/_sim/echo", std::monostate{}, {}, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "boom");
  EXPECT_EQ(sim_->Calls().size(), 1u);
}

// Attempts time out at 300 ms. The simulator holds the first two answers for 2000 ms, so attempts
// one and two are abandoned and attempt three succeeds, giving 3 recorded calls.
TEST_F(PortalClientTest, StalledAttemptsAreRetriedUntilOneAnswers) {
  // The first two answers come long after the attempt's limit.
  StartSim({{"failures", {{{"path", "/_sim/echo"}, {"delayMs", 2000}, {"times", 2}}}}});
  auto client = NewClient();
  auto r = Send(*client, "GET", "/_sim/echo", std::monostate{}, {}, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(sim_->Calls().size(), 3u);
}

// Every answer is held 2000 ms, so every attempt overruns. The call fails after the fifth, after
// the four 20 ms gaps.
TEST_F(PortalClientTest, AServerThatNeverAnswersGivesUpAfterFiveAttempts) {
  StartSim({{"failures", {{{"path", "/_sim/echo"}, {"delayMs", 2000}}}}});
  auto client = NewClient();
  auto r = Send(*client, "GET", "/_sim/echo", std::monostate{}, {}, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("error during HTTP request: ")) << r.error().Text();
  // The client has already given up when this runs; the wait leaves room for the simulator to
  // record the last stalled exchanges before they are counted.
  ASSERT_TRUE(WaitUntil([&] { return sim_->Calls().size() >= 5; }, 10s));
  EXPECT_EQ(sim_->Calls().size(), 5u);
}

TEST_F(PortalClientTest, AnUntrustedServerIsRefusedAndNotRetried) {
  StartSim();
  ::unsetenv("SSL_CERT_FILE");  // the simulator's CA is not in the system store
  auto client = NewClient();
  // Verification fails during the handshake, before any HTTP request exists.
  auto r = Send(*client, "GET", "/_sim/echo", std::monostate{}, {}, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("error during HTTP request: ")) << r.error().Text();
  // No recorded call means no attempt reached HTTP, so the handshake failure was not retried into
  // the log.
  EXPECT_TRUE(sim_->Calls().empty());
}

TEST_F(PortalClientTest, MutualTlsPresentsTheInstalledPair) {
  StartSim({{"requireClientCert", true}});
  auto plain = NewClient();
  // Built before any pair is installed, so this client offers no certificate and the server
  // refuses it.
  auto refused = Send(*plain, "GET", "/_sim/echo", std::monostate{}, {}, "");
  EXPECT_FALSE(refused) << "a server requiring a certificate accepted none";

  InstallClientPair(sim_->clientCert, sim_->clientKey);
  // A fresh client is needed because the pair is only picked up when a client is constructed.
  auto mtls = NewClient();
  ASSERT_TRUE(mtls->MutualTLS());
  EXPECT_TRUE(sink_->Has(log::Level::Info, "Starting HTTP client with mTLS"));
  auto r = Send(*mtls, "GET", "/_sim/echo", std::monostate{}, {}, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
}

TEST_F(PortalClientTest, AMismatchedPairFailsTheClient) {
  StartSim();
  // The key comes from an unrelated CA, while the certificate is the simulator's. The files form a
  // pair whose halves do not match.
  auto ca = portalsim::MakeCA("other");
  ASSERT_TRUE(ca);
  auto other = portalsim::IssueCert(*ca, "other", {}, portalsim::Usage::Client);
  ASSERT_TRUE(other);
  const std::string otherKey = tmp_ + "/other.key";
  std::ofstream(otherKey) << other->key;
  InstallClientPair(sim_->clientCert, otherKey);
  // Calls the factory directly to see its error. A mismatched pair is a hard failure, not a
  // fallback to the plain client.
  auto c = Client::NewClient("production", log::Logger({sink_}), "v", FastTimings());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(),
            "failed to load client certificate: tls: private key does not match public key");
  EXPECT_TRUE(sink_->Has(log::Level::Error, "Failed to load client certificate"));
}

TEST_F(PortalClientTest, AnUnreadablePairFallsBackToThePlainClient) {
  const fs::path dir = fs::path(tmp_) / "config" / "CaldrixClient";
  fs::create_directories(dir);
  // The certificate path exists only as a dangling symlink, so opening it fails.
  fs::create_symlink(dir / "missing-target", dir / "client.crt");
  std::ofstream(dir / "client.key") << "not read";
  ::chmod((dir / "client.key").c_str(), 0644);
  auto c = NewClient();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->MutualTLS());
  EXPECT_TRUE(sink_->Has(log::Level::Warn, "Client certificate file not found"));
  EXPECT_TRUE(sink_->Has(log::Level::Info, "mTLS disabled: using standard HTTP client"));
}

// A minimal HTTP CONNECT proxy on loopback that counts the tunnels it opens;
// given a fixed upstream it relays every connection there without a CONNECT
// head, counting the connections as they arrive at the socket.
class ConnectProxy {
 public:
  // Port 0 lets the kernel pick a free loopback port, which Port() reports. A non-zero
  // fixedUpstreamPort switches every connection to raw relaying.
  explicit ConnectProxy(int fixedUpstreamPort = 0)
      : acceptor_(runner_.Context(), {asio::ip::make_address("127.0.0.1"), 0}),
        fixedUpstreamPort_(fixedUpstreamPort) {
    // The accept loop runs on the runner's own thread for the proxy's whole lifetime.
    asio::co_spawn(runner_.Context(), Accept(), asio::detached);
  }
  // Stopping the runner ends the accept loop and every tunnel coroutine with it.
  ~ConnectProxy() { runner_.Stop(); }
  int Port() const { return acceptor_.local_endpoint().port(); }
  int Tunnels() const { return tunnels_.load(); }
  int Accepted() const { return accepted_.load(); }

 private:
  // Copies until a read or a write fails. It then half-closes the destination, so the peer sees
  // end of stream, the other direction can drain, and the && below can finish.
  static asio::awaitable<void> Pipe(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  // Connects straight to the fixed upstream on loopback and copies bytes without reading any
  // request. A TLS handshake therefore passes through to the simulator untouched.
  asio::awaitable<void> Relay(asio::ip::tcp::socket client) {
    using namespace asio::experimental::awaitable_operators;
    asio::ip::tcp::socket upstream(client.get_executor());
    const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(fixedUpstreamPort_));
    auto [cec] = co_await upstream.async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    // Both directions run at once and the relay ends only when both have stopped.
    co_await (Pipe(client, upstream) && Pipe(upstream, client));
  }

  asio::awaitable<void> Tunnel(asio::ip::tcp::socket client) {
    using namespace asio::experimental::awaitable_operators;
    // In fixed mode there is no CONNECT head to parse.
    if (fixedUpstreamPort_ != 0) {
      auto relay = Relay(std::move(client));
      co_await std::move(relay);
      co_return;
    }
    // Reads up to the blank line ending the request head. The streambuf may hold more than that.
    asio::streambuf head;
    auto [ec, n] = co_await asio::async_read_until(client, head, "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    std::istringstream in(line);
    std::string method, target;
    in >> method >> target;
    const auto split = net::SplitHostPort(target);
    // Anything but a well-formed CONNECT closes the connection without a reply.
    if (method != "CONNECT" || !split) co_return;
    asio::ip::tcp::socket upstream(client.get_executor());
    // Built before the co_await: GCC 12 mishandles temporaries inside one.
    const std::string& host = split->host;
    // make_address takes only numeric addresses, so the name localhost is mapped to its loopback
    // literal.
    const asio::ip::tcp::endpoint to(asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host),
                                     static_cast<unsigned short>(std::stoi(split->port)));
    auto [cec] = co_await upstream.async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    // Counted only once the upstream connection exists, so Tunnels() reports working tunnels
    // rather than attempts.
    ++tunnels_;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
    // Bytes the client sent after its CONNECT head belong to the tunnel.
    head.consume(n);
    if (head.size() > 0) {
      co_await asio::async_write(upstream, head.data(), asio::as_tuple(asio::use_awaitable));
    }
    co_await (Pipe(client, upstream) && Pipe(upstream, client));
  }

  // Loops until the acceptor is closed or fails.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counted at accept, before any handshake, so connections that later fail TLS are counted
      // too.
      ++accepted_;
      // Each connection runs as its own detached coroutine, so a slow tunnel never blocks the next
      // accept.
      asio::co_spawn(acceptor_.get_executor(), Tunnel(std::move(s)), asio::detached);
    }
  }

  // Declared before acceptor_ because members are built in declaration order and the acceptor is
  // built on this runner's context.
  IoRunner runner_{1};
  asio::ip::tcp::acceptor acceptor_;
  const int fixedUpstreamPort_;
  std::atomic<int> tunnels_{0};
  std::atomic<int> accepted_{0};
};

// Failures other than a stalled answer end the call after one connection:
// counted where the connection arrives, as a refused handshake never
// reaches the simulator's log.
TEST_F(PortalClientTest, OnlyStalledAttemptsAreRetriedCountedAtTheSocket) {
  StartSim({{"failures", {{{"path", "/_sim/echo"}, {"status", 500}, {"body", "boom"}}}}});
  // Raw relay to the simulator. Each client connection shows up as one accept, whether or not its
  // handshake succeeds.
  ConnectProxy front(sim_->port);
  const std::string url = "https://127.0.0.1:" + std::to_string(front.Port()) + "/_sim/echo";
  // Attempts long enough that no failure here can pass for a stall (loading
  // the system's CA store alone can take longer than the fast timings under
  // a sanitizer); retries still follow within 20 ms.
  const Timings patient{5s, {20ms, 20ms, 20ms, 20ms}};
  auto client = NewPortalClient(log::Logger({sink_}), patient);
  auto served = RunSync(client->SendRequestToURL("GET", url, std::monostate{}, {}, ""));
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_EQ(served->status, 500);
  // One accept for a 500 reply: answered failures are not retried.
  EXPECT_EQ(front.Accepted(), 1);

  ::unsetenv("SSL_CERT_FILE");  // the simulator's CA is no longer trusted
  auto untrusting = NewPortalClient(log::Logger({sink_}), patient);
  auto refused = RunSync(untrusting->SendRequestToURL("GET", url, std::monostate{}, {}, ""));
  ASSERT_FALSE(refused);
  // Verification now fails, and that failure must also produce exactly one new connection.
  EXPECT_TRUE(WaitUntil([&] { return front.Accepted() >= 2; }, 5s));
  std::this_thread::sleep_for(300ms);  // a retry would have connected by now
  // A second accept would mean the refused handshake was retried.
  EXPECT_EQ(front.Accepted(), 2);
}

TEST_F(PortalClientTest, ThePlainClientGoesThroughTheEnvironmentsProxy) {
  StartSim();
  ConnectProxy proxy;
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  auto client = NewClient();
  auto r = Send(*client, "GET", "/_sim/echo", std::monostate{}, {}, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  // Exactly one CONNECT tunnel for one request.
  EXPECT_EQ(proxy.Tunnels(), 1);

  // NO_PROXY exempts the portal's host.
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  auto direct = Send(*client, "GET", "/_sim/echo", std::monostate{}, {}, "");
  ASSERT_TRUE(direct) << direct.error().Text();
  // The count stays at 1, so the second request opened no new tunnel.
  EXPECT_EQ(proxy.Tunnels(), 1);
}

TEST_F(PortalClientTest, TheCertificateCarryingClientNeverUsesAProxy) {
  StartSim({{"requireClientCert", true}});
  // The proxy is set, yet the mTLS client must connect directly. The tunnel count proves it.
  ConnectProxy proxy;
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  InstallClientPair(sim_->clientCert, sim_->clientKey);
  auto client = NewClient();
  ASSERT_TRUE(client->MutualTLS());
  auto r = Send(*client, "GET", "/_sim/echo", std::monostate{}, {}, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(proxy.Tunnels(), 0);
}

// The simulator tags each recorded call with an identifier for the connection it came on.
TEST_F(PortalClientTest, ConnectionsAreReusedAcrossCalls) {
  StartSim();
  auto client = NewClient();
  for (int i = 0; i < 3; ++i) {
    auto r = Send(*client, "GET", "/_sim/echo", std::monostate{}, {}, "");
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Closing drops the kept-alive connection; the next call opens a new one.
  ASSERT_TRUE(client->Close());
  auto after = Send(*client, "GET", "/_sim/echo", std::monostate{}, {}, "");
  ASSERT_TRUE(after) << after.error().Text();
  const auto calls = sim_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  // Calls 0 to 2 share one connection; call 3 follows Close() and uses a new one.
  EXPECT_EQ(calls[1].at("connection"), calls[0].at("connection"));
  EXPECT_EQ(calls[2].at("connection"), calls[0].at("connection"));
  EXPECT_NE(calls[3].at("connection"), calls[0].at("connection"));
}

}  // namespace
}  // namespace caldrix::testing

namespace caldrix::testing {
namespace {

// A portal that sends hundreds of megabytes is cut off at the client's
// limit on the first attempt: the transfer is not retried and its memory
// stays small.
TEST_F(PortalClientTest, AnEndlessReplyIsCutOffAtTheLimitWithoutRetry) {
  fs::create_directories(tmp_ + "/pki");
  const TestPki pki = MakeTestPki(tmp_ + "/pki");
  TlsTestServer server(pki);
  // Offers 400 << 20 bytes, that is 400 MiB, in the reply body.
  server.Stream(std::uint64_t{400} << 20);
  ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
  // The product's own time limits: a long attempt, so only the size limit can end it early.
  auto client = NewPortalClient(log::Logger({sink_}), Timings{});
  ASSERT_TRUE(client);
  const std::string url = server.BaseUrl() + "/api/ping";
  auto r = RunSync(client->SendRequestToURL("GET", url, std::monostate{}, {}, ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "error reading response: Get \"" + url + "\": reply body larger than 4194304 bytes");
  // One hit: a reply cut off for size is not retried.
  EXPECT_EQ(server.Hits(), 1);
  // Fewer than 64 MiB streamed shows the reader stopped near the cap instead of draining the
  // reply.
  EXPECT_LT(server.Streamed(), std::uint64_t{64} << 20);
}

}  // namespace
}  // namespace caldrix::testing
