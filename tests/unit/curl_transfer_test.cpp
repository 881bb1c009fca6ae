/*
 * Runs curl::Transfer against a real loopback HTTP server. It checks how replies, timeouts, bodies
 * cut short, bodies over the cap and non-HTTP answers are told apart, and which headers are kept.
 * It also checks that a reused easy handle carries nothing from one request into the next.
 * ScriptedHttpServer serves one connection at a time on its own thread, reads each request whole
 * by its Content-Length, records it under a mutex and sends back whatever the script returns. Get
 * builds a plain request with a 5 s timeout and a 16-byte reply cap.
 */
#include "curlload/transfer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace caldrix::testing {
namespace {

using namespace std::chrono_literals;

// An HTTP/1.1 server on 127.0.0.1 that answers every request with what the
// script returns for it (raw bytes, sent as they are) and records the raw
// requests. A reply with "Connection: close" ends its connection; an empty
// reply sends nothing and waits for the client to give up.
class ScriptedHttpServer {
 public:
  using Script = std::function<std::string(const std::string& request)>;

  // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back.
  explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A setup failure marks the test failed but does not stop construction.
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts only after port_ is known, so Url is right as soon as the constructor
    // returns.
    thread_ = std::thread([this] { Serve(); });
  }

  // shutdown makes the accept4 blocked in Serve fail, so Serve returns and join cannot hang; the
  // socket is closed only after the thread is gone.
  ~ScriptedHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Returns a copy taken under the lock, because the server thread may still be appending.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Connections are served one after another; the next accept waits until the previous connection
  // is finished and closed.
  void Serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      ServeConnection(conn);
      ::close(conn);
    }
  }

  // The buffer lives as long as the connection, so bytes read past one request stay for the next
  // one.
  void ServeConnection(int conn) {
    std::string buffer;
    for (;;) {
      std::string request;
      if (!ReadRequest(conn, buffer, request)) return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      const std::string reply = script_(request);
      if (reply.empty()) continue;  // the client's time runs out
      if (::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
      // A reply saying "Connection: close" ends the connection after it is sent. For the cut-body
      // case, the client then sees end of stream after 3 of the 10 promised bytes.
      if (reply.find("Connection: close") != std::string::npos) return;
    }
  }

  // One request's head and its Content-Length body; false once the peer has gone.
  static bool ReadRequest(int conn, std::string& buffer, std::string& request) {
    // The head ends at the first blank line. Content-Length counts only when found inside the
    // head, and 16 is the length of "Content-Length: ". Example: with the head ending at offset 40
    // and a length of 5, the request needs 40 + 4 + 5 = 49 bytes.
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(conn, buffer)) return false;
    }
    std::size_t bodyLength = 0;
    if (const auto at = buffer.find("Content-Length: "); at != std::string::npos && at < headEnd) {
      bodyLength = std::stoul(buffer.substr(at + 16));
    }
    while (buffer.size() < headEnd + 4 + bodyLength) {
      if (!ReadMore(conn, buffer)) return false;
    }
    request = buffer.substr(0, headEnd + 4 + bodyLength);
    // Only this request's bytes are dropped; anything after them stays in the buffer.
    buffer.erase(0, request.size());
    return true;
  }

  static bool ReadMore(int conn, std::string& buffer) {
    char chunk[4096];
    const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
    // Zero means the peer closed the connection; a negative value is a receive error. Both end the
    // connection.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

curl::Request Get(const std::string& url) {
  curl::Request req;
  req.url = url;
  req.timeout = 5s;
  // With a cap of 16, a body of exactly 16 bytes passes and 17 fails.
  req.replyCap = 16;
  return req;
}

TEST(CurlTransferTest, RepliesAndFailuresAreToldApart) {
  enum class Want { kReply, kTimedOut, kCut, kTooLarge, kOther };
  struct Case {
    const char* name;
    std::string reply;  // what the server sends; empty: nothing
    Want want;
    long status = 0;
    std::string body;
    std::string detail;  // part of the error's text
  };
  const Case cases[] = {
      {"a reply at the cap", "HTTP/1.1 200 OK\r\nX-Tag: a b \r\nContent-Length: 16\r\n\r\n0123456789abcdef",
       Want::kReply, 200, "0123456789abcdef", ""},
      {"a status that is not 2xx is still a reply", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy",
       Want::kReply, 503, "busy", ""},
      {"an interim response is skipped",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nX-Tag: final\r\n"
       "Content-Length: 2\r\n\r\nok",
       Want::kReply, 201, "ok", ""},
      {"one byte over the cap",
       "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n0123456789abcdefg", Want::kTooLarge, 0, "",
       "reply body larger than 16 bytes"},
      {"a body cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc", Want::kCut, 0, "", ""},
      {"a reply that never comes", "", Want::kTimedOut, 0, "", ""},
      {"no HTTP at all", "SSH-2.0-OpenSSH\r\nConnection: close\r\n\r\n", Want::kOther, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server([&](const std::string&) { return c.reply; });
    auto req = Get(server.Url());
    // A short timeout keeps the case with a silent server quick; the other cases keep 5 s.
    if (c.want == Want::kTimedOut) req.timeout = 300ms;
    auto got = curl::Transfer(req);
    if (c.want == Want::kReply) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body, c.body);
      continue;
    }
    ASSERT_FALSE(got);
    const Error& err = got.error();
    EXPECT_NE(err.Text().find(c.detail), std::string::npos) << err.Text();
    // Each failure must match its own sentinel and no other. FailedInReply holds for the cut and
    // too-large bodies only.
    EXPECT_EQ(Is(err, curl::ErrTimedOut()), c.want == Want::kTimedOut) << err.Text();
    EXPECT_EQ(Is(err, curl::ErrReplyCut()), c.want == Want::kCut) << err.Text();
    EXPECT_EQ(Is(err, curl::ErrReplyTooLarge()), c.want == Want::kTooLarge) << err.Text();
    EXPECT_EQ(curl::FailedInReply(err), c.want == Want::kCut || c.want == Want::kTooLarge) << err.Text();
  }
}

TEST(CurlTransferTest, KeepsTheFinalResponsesHeadersAndNoMoreThanTheLimit) {
  // The interim 100 response carries X-Interim, which must not show up. The final response has
  // kMaxReplyHeaders + 20 numbered headers after X-Tag, and its value has spaces on both sides.
  std::string many = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Tag:  spaced value \r\n";
  for (std::size_t i = 0; i < curl::kMaxReplyHeaders + 20; ++i) many += "X-N: " + std::to_string(i) + "\r\n";
  many += "Content-Length: 0\r\n\r\n";
  ScriptedHttpServer server([&](const std::string&) { return many; });
  auto got = curl::Transfer(Get(server.Url()));
  ASSERT_TRUE(got) << got.error().Text();
  // The list is cut at kMaxReplyHeaders, with X-Tag first and its value trimmed to "spaced value".
  ASSERT_EQ(got->headers.size(), curl::kMaxReplyHeaders);
  EXPECT_EQ(got->headers[0], (std::pair<std::string, std::string>{"X-Tag", "spaced value"}));
  EXPECT_EQ(got->headers[1], (std::pair<std::string, std::string>{"X-N", "0"}));
  for (const auto& [name, value] : got->headers) EXPECT_NE(name, "X-Interim");
}

// One handle serves a POST with everything set, then a bare GET: nothing of
// the first request may leak into the second.
TEST(CurlTransferTest, AReusedHandleSendsOnlyWhatEachRequestAsks) {
  ScriptedHttpServer server(
      [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  auto lib = curl::Get();
  ASSERT_TRUE(lib) << lib.error().Text();
  const curl::Lib& cu = **lib;
  // The handle is freed through easyCleanup even when an ASSERT returns early.
  const std::unique_ptr<CURL, void (*)(CURL*)> handle(cu.easyInit(), cu.easyCleanup);
  ASSERT_TRUE(handle);

  auto post = Get(server.Url("/rc/call"));
  post.method = "POST";
  // In libcurl a header line ending in ";" sends that header with an empty value, so it arrives as
  // "X-Empty:".
  post.headerLines = {"Content-Type: application/json", "X-Empty;"};
  post.body = std::string(2000, 'j');  // big enough for libcurl to want "Expect: 100-continue"
  post.basicAuth = curl::BasicAuth{"user", "pass"};
  ASSERT_TRUE(curl::Transfer(cu, handle.get(), post));
  ASSERT_TRUE(curl::Transfer(cu, handle.get(), Get(server.Url("/plain"))));

  auto put = Get(server.Url("/empty"));
  put.method = "PUT";
  ASSERT_TRUE(curl::Transfer(cu, handle.get(), put));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string& first = requests[0];
  EXPECT_TRUE(first.starts_with("POST /rc/call HTTP/1.1\r\n")) << first;
  EXPECT_NE(first.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nX-Empty:"), std::string::npos) << first;
  // The Basic credentials built from the user and password appear in the POST.
  EXPECT_NE(first.find("\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\n" + std::string(2000, 'j'))) << first.substr(0, 300);
  // No "Expect:" header is sent despite the large body, so the full body goes out in one request.
  EXPECT_EQ(first.find("Expect:"), std::string::npos) << first;

  const std::string& second = requests[1];
  EXPECT_TRUE(second.starts_with("GET /plain HTTP/1.1\r\n")) << second;
  // None of the POST's headers, its credentials or its body length may reach the GET on the same
  // handle.
  for (const char* absent : {"Authorization", "Content-Type", "Content-Length", "X-Empty"}) {
    EXPECT_EQ(second.find(absent), std::string::npos) << absent << " in\n" << second;
  }

  // A PUT without a body still says it has none, and gets no content type.
  const std::string& third = requests[2];
  EXPECT_TRUE(third.starts_with("PUT /empty HTTP/1.1\r\n")) << third;
  // The PUT carries "Content-Length: 0" even though no body was set.
  EXPECT_NE(third.find("\r\nContent-Length: 0\r\n"), std::string::npos) << third;
  EXPECT_EQ(third.find("Content-Type"), std::string::npos) << third;
}

TEST(CurlTransferTest, ARefusedConnectionIsAnErrorWithLibcurlsDetail) {
  int port = 0;
  {
    // A port that was free a moment ago and has no listener now.
    ScriptedHttpServer gone([](const std::string&) { return std::string(); });
    port = std::stoi(gone.Url().substr(17));
  }
  auto got = curl::Transfer(Get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("127.0.0.1"), std::string::npos) << got.error().Text();
  // A refused connection is neither a failure in the reply nor a timeout.
  EXPECT_FALSE(curl::FailedInReply(got.error()));
  EXPECT_FALSE(Is(got.error(), curl::ErrTimedOut()));
}

}  // namespace
}  // namespace caldrix::testing
