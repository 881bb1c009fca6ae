// The portal simulator as the client and its helpers meet it: credentials,
// the compatibility service, the tunnel endpoint and the WebDAV shares.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "records/records.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "api/compatibility.hpp"
#include "dial/net_errors.hpp"
#include "dial/tls_conn.hpp"
#include "dial/tls_dial.hpp"
#include "support/portal_sim_process.hpp"
#include "support/process.hpp"
#include "support/run_sync.hpp"
#include "support/http_client.hpp"
#include "support/loopback_peers.hpp"

namespace caldrix::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Fills n bytes from a formula of each byte's index, so the same length always yields the same
// content. A round-tripped copy can then be compared byte for byte with a freshly made one.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Searches PATH in order, or "/usr/bin:/bin" when PATH is unset, skipping empty entries. Returns
// the first executable match, or an empty string when there is none.
std::string InPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : text::Split(path != nullptr ? path : "/usr/bin:/bin", ':')) {
    const fs::path candidate = fs::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// Prefixes the datagram with its length as four bytes, most significant first. The datagram "abc"
// becomes 00 00 00 03 followed by abc, and an empty datagram becomes a bare zero header.
std::string Frame(const std::string& datagram) {
  const auto n = static_cast<std::uint32_t>(datagram.size());
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
  return f + datagram;
}

// Dials the tunnel endpoint with `key`, sends `out`, then reads until
// `want` bytes came back or the endpoint closed.
Result<std::string> ThroughTunnel(const std::string& address, const std::string& key, const std::string& out,
                                  std::size_t want) {
  auto ctx = dial::MakeVerifyingClientContext();
  // The coroutine lambda captures nothing and takes its inputs by value, so they live in the
  // coroutine frame rather than referring to this function's locals.
  return RunSync([](std::shared_ptr<asio::ssl::context> c, std::string addr, std::string k, std::string data,
                    std::size_t n) -> asio::awaitable<Result<std::string>> {
    auto stream = co_await dial::DialDownstream(*c, 10s, k, addr);
    if (!stream) co_return Fail(stream.error());
    auto& s = **stream;
    std::string in(n, '\0');
    std::size_t got = 0;
    auto write = [&]() -> asio::awaitable<void> { co_await s.WriteAll(asio::buffer(data)); };
    auto read = [&]() -> asio::awaitable<void> {
      // Stops early when the endpoint closes or errors. The result can therefore be shorter than
      // want, and is empty when nothing came back.
      while (got < n) {
        auto [ec, r] = co_await s.ReadSome(asio::buffer(in.data() + got, n - got));
        if (ec) break;
        got += r;
      }
    };
    // Writing and reading run together. The echo sends data back while the rest is still being
    // written, so writing first could fill both directions' buffers and stall.
    co_await (write() && read());
    in.resize(got);
    s.Close();
    co_return in;
  }(ctx, address, key, out, want));
}

class PortalSimFeatureTest : public ::testing::Test {
 protected:
  // The simulator is stopped first because it writes into tmp_ until it exits.
  void TearDown() override {
    sim_.reset();
    fs::remove_all(tmp_);
  }
  void Start(json config) {
    sim_ = PortalSimProcess::Start(std::move(config), tmp_ + "/sim");
    ASSERT_TRUE(sim_) << ReadFile(tmp_ + "/sim/sim-output.txt");
    // The client's TLS dialer trusts what OpenSSL's default paths name.
    ::setenv("SSL_CERT_FILE", sim_->caFile.c_str(), 1);
  }
  // A portal call as the client sends it: GET with the Base64 payload.
  HttpReply Call(const std::string& url, const std::string& header, const json& payload,
                 std::vector<std::string> extra = {}) {
    extra.push_back(header + ": " + base64::Encode(payload.dump()));
    return HttpCall("GET", url, extra, std::nullopt, sim_->caFile);
  }
  std::string Secret(const std::string& url, const std::string& header) {
    const auto r = Call(url, header, {{"type", "createSession"}, {"objId", "o"}}, {"X-BULK-FIRST-TIME: true"});
    EXPECT_EQ(r.status, 200) << r.body;
    // The reply's "secret" field, which the share tests below send back as x-secret.
    return json::parse(r.body, nullptr, false).value("secret", "");
  }
  // How stream `n` of `key` ended, once it has.
  std::string StreamEnd(const std::string& key, int n) {
    // Keeps the last matching "end" across all records for that key and stream. It returns empty
    // if nothing ended within 20 s.
    std::string end;
    WaitUntil([&] {
      for (const auto& r : sim_->Tunnels()) {
        if (r.value("key", "") == key && r.value("stream", 0) == n) end = r.value("end", "");
      }
      return !end.empty();
    }, 20s);
    return end;
  }
  std::vector<json> WaitTunnels(std::size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return sim_->Tunnels().size() >= n; }, 20s));
    return sim_->Tunnels();
  }

  std::string tmp_ = MakeTempDir();
  std::unique_ptr<PortalSimProcess> sim_;
};

TEST_F(PortalSimFeatureTest, AskCredentialAnswersTheListOfItsKindWithTheTunnelFilledIn) {
  const json webdav = json::array({{{"fakeUsername", "u"}, {"fakePassword", "p"}, {"vfsCacheMode", "full"}}});
  const json smb = json::array({{{"p2pKey", "k-smb"}, {"p2pMode", "smb"}, {"fakeUsername", "su"}}});
  const json p2p = json::array({{{"p2pKey", "k-open"}, {"p2pMode", "localproxy"}, {"url", ""}, {"port", 0}},
                                {{"p2pKey", "k-set"}, {"p2pMode", "localproxy"}, {"url", "10.1.2.3"}, {"port", 4443}}});
  Start({{"credentials", {{"webdav", webdav}, {"smb", smb}, {"p2p", p2p}}},
         {"shares", {{"prefix", "/dav/"}, {"upstream", "http://127.0.0.1:1"}}}});

  // Entries with an empty url and port 0 get the simulator's tunnel endpoint filled in. k-set
  // already has its own address and keeps it.
  json smbFilled = smb;
  smbFilled[0]["url"] = "127.0.0.1";
  smbFilled[0]["port"] = sim_->tunnelPort;
  json p2pFilled = p2p;
  p2pFilled[0]["url"] = "127.0.0.1";
  p2pFilled[0]["port"] = sim_->tunnelPort;
  struct Case {
    std::string name, url, header;
    json payload, want;
  };
  const std::vector<Case> cases = {
      {"webdav share", sim_->ShareUrl("/dav/") + "e1", "X-WebDAV", {{"type", "askCredential"}, {"sfType", "webdav"}}, webdav},
      {"smb share", sim_->url + "/api/p2p", "X-P2P", {{"type", "askCredential"}, {"sfType", "smb"}}, smbFilled},
      {"p2p item", sim_->url + "/api/p2p", "X-P2P", {{"type", "askCredential"}, {"p2pMode", "localproxy"}}, p2pFilled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Call(c.url, c.header, c.payload);
    ASSERT_EQ(r.status, 200) << r.body;
    const json got = json::parse(r.body);
    EXPECT_EQ(got, c.want);
    // The client's own decoders read the reply.
    for (const auto& entry : got) {
      if (c.header == "X-WebDAV") {
        EXPECT_TRUE(records::DecodeWDCCredential(entry));
      } else {
        auto cred = records::DecodeP2PCredential(entry);
        ASSERT_TRUE(cred) << cred.error().Text();
        EXPECT_NE(cred->Port, 0);
      }
    }
  }
  const auto calls = sim_->Calls();
  ASSERT_EQ(calls.size(), cases.size());
  for (const auto& call : calls) EXPECT_EQ(call.at("call"), "askCredential");
}

TEST_F(PortalSimFeatureTest, CompatibilityAnswersItsRangeAndFollowsItsFailureRule) {
  Start({{"compatibility", {{"min", "2.1.0"}, {"max", "3.4.5"}}},
         {"failures", {{{"call", "compatibility"}, {"status", 503}, {"body", "{\"message\":\"later\"}"}, {"times", 1}}}}});
  struct Case {
    std::string name;
    long status;
    std::string min, max;
  };
  // The failure rule applies once, so the first request gets 503 and the second the configured
  // range.
  const std::vector<Case> cases = {{"refused by the rule", 503, "", ""}, {"answered", 200, "2.1.0", "3.4.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = HttpCall("GET", api::CompatibilityURL(sim_->compatibilityUrl, "5.1"), {}, std::nullopt,
                            sim_->caFile);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) continue;
    auto decoded = api::DecodeCompatibilityResponse(r.body);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(decoded->Min, c.min);
    EXPECT_EQ(decoded->Max, c.max);
    EXPECT_TRUE(decoded->Files.empty());
  }
  const auto calls = sim_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at("call"), "compatibility");
  // The version in the request shows in the recorded path.
  EXPECT_EQ(calls[0].at("target"), "/api/compatibility/caldrix-adc/5.1");
}

TEST_F(PortalSimFeatureTest, CompatibilityDefaultsAcceptEveryVersion) {
  Start(json::object());
  const auto r = HttpCall("GET", api::CompatibilityURL(sim_->compatibilityUrl, "1.0.0"), {}, std::nullopt,
                          sim_->caFile);
  ASSERT_EQ(r.status, 200) << r.body;
  // With no compatibility section, the range is 0.0.0 to 999.999.999 and the file list is empty.
  EXPECT_EQ(json::parse(r.body), json({{"files", json::array()}, {"min", "0.0.0"}, {"max", "999.999.999"}}));
}

TEST_F(PortalSimFeatureTest, TcpTunnelsRelayBytesBothWaysAndRecordTheSession) {
  TcpEchoServer echo;
  Start({{"tunnels", {{{"key", "k-proxy"}, {"mode", "localproxy"}, {"upstream", echo.Address()}},
                      {{"key", "k-smb"}, {"mode", "smb"}, {"upstream", echo.Address()}}}}});
  // 3 << 20 bytes, that is 3 MiB, through each mode.
  const std::string data = Pattern(3 << 20);
  const std::vector<std::pair<std::string, std::string>> cases = {{"k-proxy", "localproxy"}, {"k-smb", "smb"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [key, mode] = cases[i];
    SCOPED_TRACE(mode);
    auto back = ThroughTunnel(sim_->tunnelAddress, key, data, data.size());
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(*back == data) << "echoed " << back->size() << " of " << data.size() << " bytes";
    const auto rec = WaitTunnels(i + 1).at(i);
    EXPECT_EQ(rec.at("key"), key);
    EXPECT_EQ(rec.at("mode"), mode);
    EXPECT_EQ(rec.at("upstream"), echo.Address());
    // Byte counts in both directions equal the full payload, so nothing was lost or duplicated in
    // the relay.
    EXPECT_EQ(rec.at("toUpstream"), data.size());
    EXPECT_EQ(rec.at("fromUpstream"), data.size());
    EXPECT_EQ(rec.at("end"), "client closed");
  }
}

TEST_F(PortalSimFeatureTest, RefusedSessionsAreClosedAndRecorded) {
  Start({{"tunnels", {{{"key", "k-dead"}, {"mode", "localproxy"}, {"upstream", "127.0.0.1:" + std::to_string(FreePort())}},
                      {{"key", "k-nat"}, {"mode", "nat"}, {"upstream", "127.0.0.1:" + std::to_string(FreePort())}}}}});
  struct Case {
    std::string name, key, send, wantEnd;
  };
  // Each case fails before any byte reaches an upstream. The simulator closes the stream, and its
  // record names the reason and shows toUpstream 0.
  const std::vector<Case> cases = {
      {"unknown key", "no-such-key", "hello", "unknown key"},
      {"upstream not listening", "k-dead", "hello", "Connection refused"},
      {"empty nat frame", "k-nat", Frame(""), "bad frame length 0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Asks for one byte; an empty result shows the endpoint closed without answering.
    auto back = ThroughTunnel(sim_->tunnelAddress, c.key, c.send, 1);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, "") << "the endpoint closed without answering";
    const auto rec = WaitTunnels(i + 1).at(i);
    EXPECT_EQ(rec.at("key"), c.key);
    EXPECT_NE(rec.at("end").get<std::string>().find(c.wantEnd), std::string::npos) << rec.dump();
    EXPECT_EQ(rec.at("toUpstream"), 0);
  }
}

TEST_F(PortalSimFeatureTest, NatTunnelsCarryOneFramePerDatagramBothWays) {
  UdpEchoServer echo;
  Start({{"tunnels", {{{"key", "k-wg"}, {"mode", "nat"}, {"upstream", echo.Address()}}}}});
  // The largest spans several TLS records, so frames arrive cut anywhere.
  const std::vector<std::string> datagrams = {"x", Pattern(1420), Pattern(9000), Pattern(60000), "y"};
  std::string frames;
  std::size_t total = 0;
  for (const auto& d : datagrams) {
    frames += Frame(d);
    total += d.size();
  }
  auto back = ThroughTunnel(sim_->tunnelAddress, "k-wg", frames, frames.size());
  ASSERT_TRUE(back) << back.error().Text();
  // UDP on loopback keeps order here: one sender, one receiver.
  EXPECT_TRUE(*back == frames) << "got " << back->size() << " of " << frames.size() << " bytes";
  const auto rec = WaitTunnels(1).at(0);
  EXPECT_EQ(rec.at("mode"), "nat");
  EXPECT_EQ(rec.at("datagramsToUpstream"), datagrams.size());
  EXPECT_EQ(rec.at("datagramsFromUpstream"), datagrams.size());
  // The byte counters cover datagram payload only, so they equal total (70422) and not
  // frames.size().
  EXPECT_EQ(rec.at("toUpstream"), total);
  EXPECT_EQ(rec.at("fromUpstream"), total);
}

// A UDP socket on loopback standing in for a WireGuard peer behind a nat
// route: it sees which source each datagram came from.
class UdpPeer {
 public:
  // Binds to loopback with port 0 and reads back the port the kernel assigned. The socket is
  // closed on exit.
  UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next datagram and the port it came from; "" after `wait` without one.
  std::pair<std::string, int> Receive(std::chrono::milliseconds wait = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return {"", 0};
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return {"", 0};
    return {std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port)};
  }
  void SendTo(int port, const std::string& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
  int port_ = 0;
};

// A nat stream as the client's transport drives it.
std::shared_ptr<dial::TlsConn> NatStream(const std::string& address, const std::string& key) {
  // Dials the tunnel endpoint with key, using the TLS connection type the client's transport uses.
  // It records a test failure and returns null when the dial fails.
  auto conn = dial::DialDownstreamConn(*dial::MakeVerifyingClientContext(), 5s, key, address);
  EXPECT_TRUE(conn) << conn.error().Text();
  return conn.value_or(nullptr);
}

Status SendFrame(dial::TlsConn& conn, const std::string& datagram) {
  const std::string f = Frame(datagram);
  return conn.WriteAll({reinterpret_cast<const std::uint8_t*>(f.data()), f.size()});
}

// The next frame's datagram, or why none came within `wait`.
Result<std::string> ReadFrame(dial::TlsConn& conn, std::chrono::milliseconds wait = 5s) {
  // One deadline covers both reads, so a header followed by a stalled payload still ends within
  // wait.
  dial::ReadGuard guard;
  guard.deadline = std::chrono::steady_clock::now() + wait;
  std::uint8_t h[4];
  if (auto st = conn.ReadFull(h, guard); !st) return Fail(st.error());
  // The payload length is taken from the last two header bytes. A 1420-byte datagram arrives with
  // 05 8C there.
  std::string d((std::size_t{h[2]} << 8) | h[3], '\0');
  if (auto st = conn.ReadFull({reinterpret_cast<std::uint8_t*>(d.data()), d.size()}, guard); !st) {
    return Fail(st.error());
  }
  return d;
}

TEST_F(PortalSimFeatureTest, ANatKeysNextStreamCarriesOnWithTheSamePeerAndEndsTheOneBefore) {
  UdpPeer peer;
  Start({{"tunnels", {{{"key", "k-wg"}, {"mode", "nat"}, {"upstream", peer.Address()}}}}});
  auto first = NatStream(sim_->tunnelAddress, "k-wg");
  ASSERT_TRUE(first);
  ASSERT_TRUE(SendFrame(*first, "one"));
  const auto [d1, port1] = peer.Receive();
  EXPECT_EQ(d1, "one");

  auto second = NatStream(sim_->tunnelAddress, "k-wg");
  ASSERT_TRUE(second);
  ASSERT_TRUE(SendFrame(*second, "two"));
  const auto [d2, port2] = peer.Receive();
  EXPECT_EQ(d2, "two");
  // The simulator keeps one UDP socket per key, so a redial appears to the peer as the same source
  // port.
  EXPECT_EQ(port2, port1) << "the peer sees one endpoint";
  // The peer's answer goes to the newest stream; the one before is over.
  peer.SendTo(port1, "back");
  EXPECT_EQ(ReadFrame(*second).value_or("none"), "back");
  // The older stream was closed when the newer one replaced it, so reading it fails.
  EXPECT_FALSE(ReadFrame(*first));
  EXPECT_EQ(StreamEnd("k-wg", 1), "replaced by a newer stream");
  // The first stream's record counts only its own one datagram.
  EXPECT_EQ(WaitTunnels(1).at(0).at("datagramsToUpstream"), 1);
}

TEST_F(PortalSimFeatureTest, ANatRouteRefusesRedialsAndCutsStreamsAsConfigured) {
  UdpPeer peer;
  const auto route = [&](const std::string& key, json extra) {
    json r = {{"key", key}, {"mode", "nat"}, {"upstream", peer.Address()}};
    r.update(extra);
    return r;
  };
  // Cuts after 3 bytes, so the 3-byte "abc" sent in each case is the first thing that triggers
  // them.
  const auto cut = [](const char* how) { return json{{"cuts", {{{"how", how}, {"afterBytes", 3}}}}}; };
  Start({{"tunnels",
          json::array({route("k-refuse", {{"redial", "refuse"}}), route("k-close", cut("close")),
                       route("k-reset", cut("reset")), route("k-stall", cut("stall"))})}});
  struct Case {
    std::string key;
    std::string end;
    // What the client's stream sees after its first datagram.
    std::function<bool(const Error&)> seen;
  };
  const std::vector<Case> cases = {
      {"k-close", "cut: close",
       [](const Error& e) { return Is(e, dial::ErrUnexpectedEOF()) || Is(e, dial::ErrEOF()); }},
      {"k-reset", "cut: reset", [](const Error& e) { return Is(e, std::errc::connection_reset); }},
      // Nothing: no frame, no end.
      {"k-stall", "cut: stall", [](const Error& e) { return Is(e, dial::ErrTimeout()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto stream = NatStream(sim_->tunnelAddress, c.key);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(SendFrame(*stream, "abc"));
    const auto [d, port] = peer.Receive();
    EXPECT_EQ(d, "abc");
    peer.SendTo(port, "answer");
    // The one-second wait bounds the stall case, which never produces a frame or an end.
    auto got = ReadFrame(*stream, 1s);
    ASSERT_FALSE(got);
    EXPECT_TRUE(c.seen(got.error())) << got.error().Text();
    if (c.key == "k-stall") {
      // A stalled stream forwards nothing more, until a newer stream ends it.
      (void)SendFrame(*stream, "late");
      EXPECT_EQ(peer.Receive(500ms).first, "");
      // A stalled stream is never closed on its own, so a newer stream is dialled to end it and
      // make its record appear.
      auto next = NatStream(sim_->tunnelAddress, c.key);
      ASSERT_TRUE(next);
      ASSERT_TRUE(SendFrame(*next, "next"));
    }
    EXPECT_EQ(StreamEnd(c.key, 1), c.end);
  }

  // The first stream on k-refuse is accepted; the second is a redial, which this route refuses.
  auto accepted = NatStream(sim_->tunnelAddress, "k-refuse");
  ASSERT_TRUE(accepted);
  auto refused = NatStream(sim_->tunnelAddress, "k-refuse");
  ASSERT_TRUE(refused);
  // Closed right after its header.
  auto got = ReadFrame(*refused);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), dial::ErrUnexpectedEOF()) || Is(got.error(), dial::ErrEOF())) << got.error().Text();
  // Stream 2 is the refused redial.
  EXPECT_EQ(StreamEnd("k-refuse", 2), "redial refused");
}

TEST_F(PortalSimFeatureTest, BadRedialAndCutSwitchesAreRefusedAtStart) {
  const auto nat = [](json extra) {
    json r = {{"key", "k"}, {"mode", "nat"}, {"upstream", "127.0.0.1:9"}};
    r.update(extra);
    return r;
  };
  // Each config must stop the simulator at start and print the given message to its output file.
  const struct {
    std::string name;
    json route;
    std::string says;
  } cases[] = {
      {"redial", nat({{"redial", "sometimes"}}), "redial \"sometimes\" is not accept or refuse"},
      {"how", nat({{"cuts", {{{"how", "drop"}}}}}), "cut \"drop\" is not close, reset or stall"},
      {"count", nat({{"cuts", json(std::vector<json>(33, {{"how", "close"}}))}}),
       "\"cuts\" must be a list of at most 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_ + "/bad-" + c.name;
    EXPECT_FALSE(PortalSimProcess::Start({{"tunnels", json::array({c.route})}}, dir));
    EXPECT_NE(ReadFile(dir + "/sim-output.txt").find(c.says), std::string::npos) << ReadFile(dir + "/sim-output.txt");
  }
}

class ShareTest : public PortalSimFeatureTest {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    // /dav/ serves a local directory. /gone/ points at a free port where nothing listens, so
    // requests there fail with 502. The failure rule refuses exactly one PUT on a share.
    Start({{"shares", {{{"prefix", "/dav/"}, {"root", root_}},
                       {{"prefix", "/gone/"}, {"upstream", "http://127.0.0.1:" + std::to_string(FreePort())}}}},
           {"failures", {{{"call", "share"}, {"method", "PUT"}, {"status", 403}, {"times", 1}}}}});
  }
  std::string root_ = tmp_ + "/share";
};

TEST_F(ShareTest, RequestsWithAnIssuedSecretReachTheWebdavServerAndOthersAre403) {
  const std::string dav = sim_->ShareUrl("/dav/");
  const std::string gone = sim_->ShareUrl("/gone/");
  // Each share gets its own secret, and the P2P route issues one too, so the cases can try secrets
  // that belong elsewhere.
  const std::string davSecret = Secret(dav + "e1", "X-WebDAV");
  const std::string goneSecret = Secret(gone + "e2", "X-WebDAV");
  const std::string p2pSecret = Secret(sim_->url + "/api/p2p", "X-P2P");
  ASSERT_FALSE(davSecret.empty());
  // 5 << 20 bytes, that is 5 MiB.
  const std::string data = Pattern(5 << 20);
  struct Case {
    std::string name, method, url, secret;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long want;
    std::string wantBody;  // "" = not checked
  };
  const std::vector<Case> cases = {
      {"PUT refused once by the rule", "PUT", dav + "big.bin", davSecret, {}, data, 403, ""},
      {"PUT", "PUT", dav + "big.bin", davSecret, {}, data, 201, ""},
      {"GET", "GET", dav + "big.bin", davSecret, {}, std::nullopt, 200, data},
      {"PROPFIND", "PROPFIND", dav, davSecret, {"Depth: 1"}, std::nullopt, 207, ""},
      {"MOVE", "MOVE", dav + "big.bin", davSecret, {"Destination: " + dav + "moved.bin"}, std::nullopt, 201, ""},
      {"GET after MOVE", "GET", dav + "moved.bin", davSecret, {}, std::nullopt, 200, data},
      {"no secret", "GET", dav + "moved.bin", "", {}, std::nullopt, 403, ""},
      {"wrong secret", "GET", dav + "moved.bin", "guess", {}, std::nullopt, 403, ""},
      {"p2p secret", "GET", dav + "moved.bin", p2pSecret, {}, std::nullopt, 403, ""},
      {"other share's secret", "GET", dav + "moved.bin", goneSecret, {}, std::nullopt, 403, ""},
      {"MOVE out of the share", "MOVE", dav + "moved.bin", davSecret, {"Destination: " + gone + "x"}, std::nullopt, 403, ""},
      {"upstream down", "GET", gone + "x", goneSecret, {}, std::nullopt, 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    if (!c.secret.empty()) headers.push_back("x-secret: " + c.secret);
    const auto r = HttpCall(c.method, c.url, headers, c.body, sim_->caFile);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.want) << r.body.substr(0, 300);
    if (!c.wantBody.empty()) {
      EXPECT_TRUE(r.body == c.wantBody) << r.body.size() << " bytes";
    }
    if (c.method == "PROPFIND") {
      EXPECT_NE(r.body.find("/dav/big.bin"), std::string::npos) << r.body;
    }
  }
  // big.bin was moved, so only moved.bin remains, with the full 5 MiB.
  EXPECT_FALSE(fs::exists(root_ + "/big.bin"));
  ASSERT_TRUE(fs::exists(root_ + "/moved.bin"));
  EXPECT_EQ(fs::file_size(root_ + "/moved.bin"), data.size());

  int refused = 0;
  for (const auto& call : sim_->Calls()) {
    if (call.at("call") == "share" && call.at("status") == 403) ++refused;
  }
  // Six 403s: the one-time PUT rule, no secret, wrong secret, the P2P secret, the other share's
  // secret and the move out of the share. The unreachable upstream gives 502 and is not counted.
  EXPECT_EQ(refused, 6);
}

TEST_F(ShareTest, RcloneWebdavClientRoundTripsAFile) {
  const std::string dav = sim_->ShareUrl("/dav/");
  const std::string secret = Secret(dav + "e1", "X-WebDAV");
  const std::string data = Pattern(8 << 20);
  const std::string local = tmp_ + "/local.bin";
  std::ofstream(local, std::ios::binary) << data;
  // Spends the one-time PUT refusal here, so rclone's own uploads are not refused.
  ASSERT_EQ(HttpCall("PUT", dav + "warmup", {"x-secret: " + secret}, "rule", sim_->caFile).status, 403);
  const std::vector<std::string> remote = {"--webdav-url", dav, "--webdav-headers", "x-secret," + secret,
                                           "--config", ""};
  const std::string rclonePath = InPath("rclone");
  ASSERT_FALSE(rclonePath.empty()) << "rclone is installed by scripts/setup";
  // Appends the remote options after the command, runs rclone trusting the simulator's CA, and
  // returns its exit code. The result is nullopt when the spawn failed or rclone did not exit
  // within 60 s.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), rclonePath);
    args.insert(args.end(), remote.begin(), remote.end());
    const auto child = Spawn(args, {{"SSL_CERT_FILE", sim_->caFile}}, tmp_ + "/rclone.log");
    return child.pid > 0 ? WaitExit(child.pid, 60s) : std::nullopt;
  };
  ASSERT_EQ(run({"copyto", local, ":webdav:sub/file.bin"}), 0) << ReadFile(tmp_ + "/rclone.log");
  ASSERT_EQ(run({"moveto", ":webdav:sub/file.bin", ":webdav:sub/renamed.bin"}), 0) << ReadFile(tmp_ + "/rclone.log");
  ASSERT_EQ(run({"copyto", ":webdav:sub/renamed.bin", tmp_ + "/back.bin"}), 0) << ReadFile(tmp_ + "/rclone.log");
  EXPECT_TRUE(ReadFile(tmp_ + "/back.bin") == data);
  EXPECT_TRUE(fs::exists(root_ + "/sub/renamed.bin"));
  EXPECT_FALSE(fs::exists(root_ + "/sub/file.bin"));
  std::set<std::string> methods;
  for (const auto& call : sim_->Calls()) {
    if (call.at("call") == "share" && call.at("status").get<int>() < 300) methods.insert(call.at("method"));
  }
  // Only calls with a status below 300 count, so each method must have succeeded at least once
  // during the round trip.
  for (const char* m : {"PROPFIND", "PUT", "GET", "MOVE", "MKCOL"}) EXPECT_TRUE(methods.contains(m)) << m;
}

// A simulator whose starter dies takes itself and its WebDAV server down.
TEST(PortalSimLifetimeTest, TheSimulatorAndItsWebdavServerEndWithTheParent) {
  const std::string tmp = MakeTempDir();
  fs::create_directories(tmp + "/share");
  const std::string config = tmp + "/config.json";
  std::ofstream(config) << json{{"dir", tmp + "/sim"}, {"shares", {{{"prefix", "/dav/"}, {"root", tmp + "/share"}}}}}.dump();
  // The shell starts the simulator in the background and waits, so the shell is its parent. "$0"
  // is the simulator binary and "$1" is the config path.
  const auto parent = Spawn({"/bin/sh", "-c", "\"$0\" --config=\"$1\" --exit-with-parent & wait",
                             CALDRIX_PORTAL_SIM_BIN, config},
                            {}, tmp + "/out.txt");
  ASSERT_GT(parent.pid, 0);
  // state.json appears once the simulator is up and records its own pid and the pid of its share's
  // server.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(tmp + "/sim/state.json"); }, 40s)) << ReadFile(tmp + "/out.txt");
  const json state = json::parse(ReadFile(tmp + "/sim/state.json"));
  const pid_t sim = state.at("pid");
  const pid_t server = state.at("shares").at(0).at("serverPid");
  ASSERT_TRUE(ProcessRunning(sim));
  ASSERT_TRUE(ProcessRunning(server));

  ::kill(parent.pid, SIGKILL);
  WaitExit(parent.pid, 10s);
  const bool gone = WaitUntil([&] { return !ProcessRunning(sim) && !ProcessRunning(server); }, 20s);
  EXPECT_TRUE(gone);
  for (pid_t pid : {sim, server}) {
    if (ProcessRunning(pid)) ::kill(pid, SIGKILL);  // ours: started through the shell above
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace caldrix::testing
