// What any web page, or a flood of them, can send the loopback API.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "support/api_server_fixture.hpp"
#include "support/process.hpp"

namespace caldrix::api {
namespace {

// A raw loopback connection for calls a well-behaved client never makes.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // True when the server closed the connection (a read of 0 bytes, or a
  // reset) rather than the receive time-out running out.
  bool ClosedByServer() {
    char buf[256];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) continue;
      return n == 0 || errno == ECONNRESET;
    }
  }
  // Everything the server sends until it closes (or goes quiet).
  std::string Reply() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(ApiServerTest, HostileBodiesAreRefusedWithClearTexts) {
  Start(Config());
  const std::string deep = std::string(100000, '{');
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    std::string replyPrefix;
  };
  std::vector<std::string> many(kMaxBulkItems + 1, WdcItem("m"));
  const auto objIds = [](std::size_t n) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back("o" + std::to_string(i));
    return list.dump();
  };
  const Case cases[] = {
      {"deep objects on a bulk", "/wdc", R"({"resources":)" + deep, 400, "Failed to parse JSON"},
      {"deep lists on a bulk", "/p2p", R"({"resources":[)" + Nested(5000) + "]}", 400,
       "Failed to parse JSON"},
      {"deep data on a message", "/wdc/b2cCommunication",
       R"({"uuid":"u","operation":"x","data":{"a":)" + Nested(100000) + "}}", 400,
       "Failed to parse JSON"},
      {"deep status list", "/p2p/status", Nested(200000), 400, "Failed to parse JSON"},
      {"deep removal", "/wdc/unmount", R"({"uuid":"u","objId":)" + Nested(70) + "}", 400,
       "Failed to parse JSON"},
      {"too many items", "/wdc", Bulk(many), 400, "Too many resources in one call (at most 256)"},
      {"too many objIds", "/wdc/status", objIds(kMaxStatusObjIds + 1), 400,
       "Too many objIds in one call (at most 1024)"},
      {"objIds at the bound", "/p2p/status", objIds(kMaxStatusObjIds), 200, R"({"o0":)"},
      // A page's JSON.stringify writes neither; which of two keys counts
      // would be the parser's choice.
      {"byte-order mark", "/wdc/status", "\xEF\xBB\xBF[]", 400, "Failed to parse JSON"},
      {"key twice", "/wdc/unmount", R"({"uuid":"u","objId":"","uuid":"v"})", 400,
       "Failed to parse JSON"},
      {"key twice deep in a bulk", "/wdc",
       R"({"resources":[{"objId":"d","nodeId":"n","objId":"e"}]})", 400, "Failed to parse JSON"},
      {"one key in two objects", "/wdc/b2cCommunication",
       R"({"uuid":"u","operation":"x","data":{"uuid":"u"}})", 404,
       "Request with given uuid not found"},
  };
  for (const auto& c : cases) {
    const auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body.rfind(c.replyPrefix, 0), 0u) << c.name << ": " << r.body;
  }
  // Depth within the bound reaches the decoder, which names the wrong type.
  const auto within = Post("/wdc/status", Nested(60));
  EXPECT_EQ(within.status, 400);
  EXPECT_EQ(within.body.find("nested deeper"), std::string::npos) << within.body;
  EXPECT_EQ(Post("/wdc/status", R"(["ok"])").status, 200);
  EXPECT_EQ(active_.Size(), 0u);
}

TEST_F(ApiServerTest, PortalAddressesMustBeHttps) {
  Start(Config());
  struct Case {
    const char* path;
    json item;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"/wdc", {{"originUrl", "http://evil.test"}, {"objId", "a"}, {"nodeId", "n"}, {"url", "https://f/a"}},
       "originUrl must be an https address"},
      {"/wdc", {{"originUrl", "https://p"}, {"objId", "b"}, {"nodeId", "n"}, {"url", "http://f/b"}},
       "url must be an https address"},
      {"/p2p", {{"originUrl", "ftp://p"}, {"objId", "c"}, {"nodeId", "n"}, {"url", "u"}, {"port", 22}},
       "originUrl must be an https address"},
      {"/wdc", {{"originUrl", "HTTPS://p"}, {"objId", "d"}, {"nodeId", "n"}, {"url", "https://f/d"}}, ""},
      // An SMB share's url names the share, not a web address.
      {"/wdc", {{"originUrl", "https://p"}, {"objId", "e"}, {"nodeId", "n"}, {"url", "smb://srv/s"},
                {"sfType", "smb"}}, ""},
  };
  for (const auto& c : cases) {
    const auto r = Post(c.path, Bulk({c.item.dump()}));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto entry = json::parse(r.body)[c.item["objId"].get<std::string>()];
    if (c.error.empty()) {
      EXPECT_TRUE(entry["success"].get<bool>()) << r.body;
    } else {
      EXPECT_EQ(entry["error"], c.error) << r.body;
    }
  }
}

TEST_F(ApiServerTest, FieldsTheClientOwnsAreDroppedAtIntake) {
  Start(Config());
  json wdc = json::parse(WdcItem("W"));
  wdc["drivePath"] = "/home/victim/.profile";
  wdc["socket"] = "127.0.0.1:22";
  json p2p = {{"originUrl", "https://p"}, {"objId", "P"}, {"nodeId", "n"}, {"url", "u"},
              {"p2pMode", "nat"}, {"socket", "10.0.0.1"}, {"allowedIps", {"0.0.0.0/0"}},
              {"expiresAt", "2999-01-01T00:00:00Z"}, {"sessionTtlSec", 999999}};
  ASSERT_EQ(Post("/wdc", Bulk({wdc.dump()})).status, 200);
  ASSERT_EQ(Post("/p2p", Bulk({p2p.dump()})).status, 200);
  std::vector<requests::RequestPtr> queued;
  while (queue_->try_receive([&](boost::system::error_code, requests::RequestPtr p) { queued.push_back(p); })) {
  }
  ASSERT_EQ(queued.size(), 2u);
  const auto wdcItems = active_.Items(queued[0]->UUID);
  ASSERT_EQ(wdcItems.size(), 1u);
  const auto* w = wdcItems[0].GetWDCBody();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->DrivePath, "");
  EXPECT_EQ(w->Socket, "");
  const auto p2pItems = active_.Items(queued[1]->UUID);
  ASSERT_EQ(p2pItems.size(), 1u);
  const auto* p = p2pItems[0].GetP2PBody();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Socket, "");
  EXPECT_TRUE(p->AllowedIPs.empty());
  EXPECT_EQ(p->ExpiresAt, "");
  EXPECT_EQ(p->SessionTTLSec, 0);
}

TEST_F(ApiServerTest, ActiveRequestsAreBounded) {
  Start(Config());
  for (std::size_t i = 0; i < kMaxActiveRequests; ++i) {
    ASSERT_EQ(Post("/wdc", Bulk({WdcItem("r" + std::to_string(i))})).status, 200) << i;
    ASSERT_TRUE(queue_->try_receive([](boost::system::error_code, requests::RequestPtr) {}));
  }
  const auto r = Post("/wdc", Bulk({WdcItem("over")}));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json::parse(r.body)["over"]["error"], "too many active requests");
  EXPECT_FALSE(objIds_.Contains("over"));
}

// DNS rebinding: a page whose own host name now resolves to 127.0.0.1
// sends its own Host; only loopback names with our port pass.
TEST_F(ApiServerTest, OnlyLoopbackHostNamesAreServed) {
  Start(Config());
  const std::string port = std::to_string(server_->Port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"LOCALHOST:" + port, 200},
      {"[::1]:" + port, 200},     {"evil.test:" + port, 403}, {"127.0.0.1:1", 403},
      {"localhost", 403},         {"127.0.0.2:" + port, 403},
  };
  for (const auto& c : cases) {
    const auto r = HttpCall("POST", Url("/wdc/status"), {kVersionHeader, "Host: " + c.host}, "[]");
    EXPECT_EQ(r.status, c.status) << c.host;
  }
}

// Header forms a browser never sends: a second Host behind a good one, and a
// value folded onto a second line. Both could be read another way by
// whatever else sees the call.
TEST_F(ApiServerTest, HeaderFormsABrowserNeverSendsAreRefused) {
  Start(Config());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->Port()) + "\r\n";
  const std::string call = "POST /wdc/status HTTP/1.1\r\n";
  const std::string rest = "Content-Length: 2\r\nConnection: close\r\n\r\n[]";
  struct Case {
    const char* name;
    std::string request;
    std::string replyStart;
    std::string body;
  };
  const Case cases[] = {
      {"plain", call + host + kVersionHeader + "\r\n" + rest, "HTTP/1.1 200", "{"},
      {"two Host headers", call + host + "Host: evil.test\r\n" + kVersionHeader + "\r\n" + rest,
       "HTTP/1.1 400", "More than one Host header\n"},
      {"folded value", call + host + "x-csa-version: 5.1\r\n .0\r\n" + rest, "HTTP/1.1 400",
       "Folded header lines are not accepted\n"},
      {"folded with a tab", call + host + kVersionHeader + "\r\nX-Note: a\r\n\tb\r\n" + rest,
       "HTTP/1.1 400", "Folded header lines are not accepted\n"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server_->Port());
    ASSERT_TRUE(conn.Connected()) << c.name;
    conn.Send(c.request);
    const std::string reply = conn.Reply();
    EXPECT_EQ(reply.rfind(c.replyStart, 0), 0u) << c.name << ": " << reply;
    EXPECT_NE(reply.find("\r\n\r\n" + c.body), std::string::npos) << c.name << ": " << reply;
  }
}

TEST_F(ApiServerTest, PrivateNetworkPreflightIsAnswered) {
  Start(Config());
  const auto asked = HttpCall("OPTIONS", Url("/wdc"),
                              {"Access-Control-Request-Private-Network: true",
                               "Access-Control-Request-Method: POST"});
  EXPECT_EQ(asked.status, 204);
  EXPECT_EQ(asked.Header("access-control-allow-private-network"), "true");
  const auto plain = HttpCall("OPTIONS", Url("/wdc"));
  EXPECT_FALSE(plain.Has("access-control-allow-private-network"));
}

TEST_F(ApiServerTest, VersionsAreBoundedAndShareOneLookup) {
  compat_->Hang();
  ServerConfig config = Config();
  config.compat.timeout = 1500ms;
  Start(config);
  // An overlong version never leaves the machine.
  const auto tooLong =
      HttpCall("POST", Url("/wdc/status"), {"x-csa-version: " + std::string(65, '1')}, "[]");
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.body, "Invalid x-csa-version header\n");
  EXPECT_EQ(compat_->Hits(), 0);

  // Eight calls with one new version while the service hangs: one lookup.
  std::vector<std::future<HttpReply>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return Post("/wdc/status", "[]"); }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
  EXPECT_EQ(compat_->Hits(), 1);
}

// Lookups that hang never hold up a removal, whose version is known.
TEST_F(ApiServerTest, HangingLookupsDoNotDelayRemoval) {
  ServerConfig config = Config();
  config.compat.timeout = 1s;
  Start(config);
  ASSERT_EQ(Post("/wdc/status", "[]").status, 200);  // 5.1.0 is now cached
  compat_->Hang();
  std::vector<std::future<HttpReply>> floods;
  for (int i = 0; i < 16; ++i) {
    floods.push_back(std::async(std::launch::async, [&, i] {
      return HttpCall("POST", Url("/wdc/status"), {"x-csa-version: 9." + std::to_string(i)}, "[]");
    }));
  }
  std::this_thread::sleep_for(200ms);
  const auto r = Post("/wdc/unmount", R"({"uuid":"u1","objId":""})");
  EXPECT_EQ(r.status, 200);
  // The removal was done while the lookups still hung.
  EXPECT_EQ(floods.back().wait_for(0ms), std::future_status::timeout);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(removals_.size(), 1u);
  }
  for (auto& f : floods) f.get();
}

TEST_F(ApiServerTest, StalledConnectionsAreClosedAndBounded) {
  ServerConfig config = Config();
  config.ioDeadline = 500ms;
  Start(config);
  // Headers that never finish, and a body that never arrives.
  RawConnection headers(server_->Port());
  headers.Send("POST /wdc/status HTTP/1.1\r\nHost: 127.0.0.1\r\nx-csa-ver");
  RawConnection body(server_->Port());
  body.Send("POST /wdc/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n[");
  EXPECT_TRUE(headers.ClosedByServer());
  EXPECT_TRUE(body.ClosedByServer());
}

TEST_F(ApiServerTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  Start(Config());  // the default deadline is far beyond the raw receive time-out
  // More connections than the server keeps: the surplus is closed at once
  // and the server still answers once they are gone.
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<RawConnection>(server_->Port()));
  EXPECT_TRUE(flood.back()->ClosedByServer());
  flood.clear();
  // The server learns of the closes on its own threads: a call that comes
  // before it has may still find the bound reached, but not for long.
  EXPECT_TRUE(testing::WaitUntil([&] { return Post("/wdc/status", "[]").status == 200; }, 5s));
}

// A request answers only to the origin of the page that made it.
TEST_F(ApiServerTest, RequestsAnswerOnlyToTheirOrigin) {
  Start(Config());
  const auto call = [&](const std::string& path, const std::string& origin, const std::string& body) {
    std::vector<std::string> headers = {kVersionHeader, "Content-Type: application/json"};
    if (!origin.empty()) headers.push_back("Origin: " + origin);
    return HttpCall("POST", Url(path), headers, body);
  };
  const std::string portal = "https://portal.test";
  const auto made = call("/wdc", portal, Bulk({WdcItem("O")}));
  ASSERT_EQ(made.status, 200);
  const std::string uuid = json::parse(made.body)["O"]["uuid"];
  const std::string message =
      json{{"uuid", uuid}, {"operation", "x"}, {"data", json::object()}}.dump();
  const std::string removal = json{{"uuid", uuid}, {"objId", "O"}}.dump();

  for (const std::string foreign : {"https://evil.test", ""}) {
    SCOPED_TRACE(foreign);
    const auto status = call("/wdc/status", foreign, R"(["O"])");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(json::parse(status.body)["O"]["status"], -1);
    EXPECT_EQ(call("/wdc/b2cCommunication", foreign, message).status, 403);
    const auto removed = call("/wdc/unmount", foreign, removal);
    EXPECT_EQ(removed.status, 403);
    EXPECT_EQ(removed.body, "Request belongs to another origin\n");
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(removals_.empty());
  }
  const auto own = call("/wdc/status", portal, R"(["O"])");
  EXPECT_EQ(json::parse(own.body)["O"]["uuid"], uuid);
  EXPECT_EQ(call("/wdc/unmount", portal, removal).status, 200);
  std::lock_guard lock(mu_);
  EXPECT_EQ(removals_.size(), 1u);
}

}  // namespace
}  // namespace caldrix::api

namespace caldrix::api {
namespace {

// A compatibility service that answers garbage or an endless body is cut
// off at a small size, reported, and the API keeps answering.
TEST_F(ApiServerTest, GarbledAndEndlessCompatibilityAnswersAreBounded) {
  Start(Config());
  ASSERT_EQ(Post("/wdc/status", "[]").status, 200);  // 5.1.0 is now cached
  struct Case {
    const char* name;
    std::string version;
    std::function<void()> serve;
    std::string error;  // expected in the reported fallback
  };
  const std::uint64_t huge = std::uint64_t{400} << 20;
  const Case cases[] = {
      {"garbage", "7.0.1", [&] { compat_->Reply(200, "<html>\x01\xff not json"); },
       "failed to parse compatibility response"},
      {"endless body", "7.0.2", [&] { compat_->Stream(huge); },
       "failed to read compatibility response: reply body larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    c.serve();
    auto lookup = std::async(std::launch::async, [&] {
      return HttpCall("POST", Url("/wdc/status"), {"x-csa-version: " + c.version}, "[]");
    });
    // A version already known is answered whatever the service does.
    EXPECT_EQ(Post("/wdc/status", "[]").status, 200) << c.name;
    EXPECT_EQ(lookup.get().status, 200) << c.name;
    const auto gate = Gate();
    ASSERT_FALSE(gate.empty()) << c.name;
    EXPECT_EQ(gate.back().kind, "fallback") << c.name;
    EXPECT_EQ(gate.back().version, c.version) << c.name;
    EXPECT_NE(gate.back().error.find(c.error), std::string::npos) << c.name << ": " << gate.back().error;
  }
  // Far less than the whole body was ever taken off the wire.
  EXPECT_LT(compat_->Streamed(), std::uint64_t{32} << 20);
}

}  // namespace
}  // namespace caldrix::api
