// The portal simulator as the client and its helpers meet it: credentials,
// the compatibility service, the tunnel endpoint and the WebDAV shares.
#include <gtest/gtest.h>
#include <signal.h>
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

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

std::string InPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : text::Split(path != nullptr ? path : "/usr/bin:/bin", ':')) {
    const fs::path candidate = fs::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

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
  return RunSync([](std::shared_ptr<asio::ssl::context> c, std::string addr, std::string k, std::string data,
                    std::size_t n) -> asio::awaitable<Result<std::string>> {
    auto stream = co_await dial::DialDownstream(*c, 10s, k, addr);
    if (!stream) co_return Fail(stream.error());
    auto& s = **stream;
    std::string in(n, '\0');
    std::size_t got = 0;
    auto write = [&]() -> asio::awaitable<void> { co_await s.WriteAll(asio::buffer(data)); };
    auto read = [&]() -> asio::awaitable<void> {
      while (got < n) {
        auto [ec, r] = co_await s.ReadSome(asio::buffer(in.data() + got, n - got));
        if (ec) break;
        got += r;
      }
    };
    co_await (write() && read());
    in.resize(got);
    s.Close();
    co_return in;
  }(ctx, address, key, out, want));
}

class PortalSimFeatureTest : public ::testing::Test {
 protected:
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
    return json::parse(r.body, nullptr, false).value("secret", "");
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
  EXPECT_EQ(calls[0].at("target"), "/api/compatibility/caldrix-adc/5.1");
}

TEST_F(PortalSimFeatureTest, CompatibilityDefaultsAcceptEveryVersion) {
  Start(json::object());
  const auto r = HttpCall("GET", api::CompatibilityURL(sim_->compatibilityUrl, "1.0.0"), {}, std::nullopt,
                          sim_->caFile);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"files", json::array()}, {"min", "0.0.0"}, {"max", "999.999.999"}}));
}

TEST_F(PortalSimFeatureTest, TcpTunnelsRelayBytesBothWaysAndRecordTheSession) {
  TcpEchoServer echo;
  Start({{"tunnels", {{{"key", "k-proxy"}, {"mode", "localproxy"}, {"upstream", echo.Address()}},
                      {{"key", "k-smb"}, {"mode", "smb"}, {"upstream", echo.Address()}}}}});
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
  const std::vector<Case> cases = {
      {"unknown key", "no-such-key", "hello", "unknown key"},
      {"upstream not listening", "k-dead", "hello", "Connection refused"},
      {"empty nat frame", "k-nat", Frame(""), "bad frame length 0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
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
  EXPECT_EQ(rec.at("toUpstream"), total);
  EXPECT_EQ(rec.at("fromUpstream"), total);
}

class ShareTest : public PortalSimFeatureTest {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    Start({{"shares", {{{"prefix", "/dav/"}, {"root", root_}},
                       {{"prefix", "/gone/"}, {"upstream", "http://127.0.0.1:" + std::to_string(FreePort())}}}},
           {"failures", {{{"call", "share"}, {"method", "PUT"}, {"status", 403}, {"times", 1}}}}});
  }
  std::string root_ = tmp_ + "/share";
};

TEST_F(ShareTest, RequestsWithAnIssuedSecretReachTheWebdavServerAndOthersAre403) {
  const std::string dav = sim_->ShareUrl("/dav/");
  const std::string gone = sim_->ShareUrl("/gone/");
  const std::string davSecret = Secret(dav + "e1", "X-WebDAV");
  const std::string goneSecret = Secret(gone + "e2", "X-WebDAV");
  const std::string p2pSecret = Secret(sim_->url + "/api/p2p", "X-P2P");
  ASSERT_FALSE(davSecret.empty());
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
  EXPECT_FALSE(fs::exists(root_ + "/big.bin"));
  ASSERT_TRUE(fs::exists(root_ + "/moved.bin"));
  EXPECT_EQ(fs::file_size(root_ + "/moved.bin"), data.size());

  int refused = 0;
  for (const auto& call : sim_->Calls()) {
    if (call.at("call") == "share" && call.at("status") == 403) ++refused;
  }
  EXPECT_EQ(refused, 6);
}

TEST_F(ShareTest, RcloneWebdavClientRoundTripsAFile) {
  const std::string dav = sim_->ShareUrl("/dav/");
  const std::string secret = Secret(dav + "e1", "X-WebDAV");
  const std::string data = Pattern(8 << 20);
  const std::string local = tmp_ + "/local.bin";
  std::ofstream(local, std::ios::binary) << data;
  ASSERT_EQ(HttpCall("PUT", dav + "warmup", {"x-secret: " + secret}, "rule", sim_->caFile).status, 403);
  const std::vector<std::string> remote = {"--webdav-url", dav, "--webdav-headers", "x-secret," + secret,
                                           "--config", ""};
  const std::string rclonePath = InPath("rclone");
  ASSERT_FALSE(rclonePath.empty()) << "rclone is installed by scripts/setup";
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
  for (const char* m : {"PROPFIND", "PUT", "GET", "MOVE", "MKCOL"}) EXPECT_TRUE(methods.contains(m)) << m;
}

// A simulator whose starter dies takes itself and its WebDAV server down.
TEST(PortalSimLifetimeTest, TheSimulatorAndItsWebdavServerEndWithTheParent) {
  const std::string tmp = MakeTempDir();
  fs::create_directories(tmp + "/share");
  const std::string config = tmp + "/config.json";
  std::ofstream(config) << json{{"dir", tmp + "/sim"}, {"shares", {{{"prefix", "/dav/"}, {"root", tmp + "/share"}}}}}.dump();
  const auto parent = Spawn({"/bin/sh", "-c", "\"$0\" --config=\"$1\" --exit-with-parent & wait",
                             CALDRIX_PORTAL_SIM_BIN, config},
                            {}, tmp + "/out.txt");
  ASSERT_GT(parent.pid, 0);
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
