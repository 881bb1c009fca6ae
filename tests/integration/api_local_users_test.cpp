// What other local users, who reach the loopback API like any web page, can
// do with it: nothing, and they cannot crowd this user out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "support/api_server_fixture.hpp"
#include "support/proc_scan.hpp"

namespace caldrix::api {
namespace {

constexpr uid_t kOtherUser = 65534;

// Starts `body` in a child process as kOtherUser, which ends with the test.
// The parent runs threads, so `body` makes system calls only.
pid_t StartAsOtherUser(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  return pid;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int AsOtherUser(const std::function<int()>& body) { return ExitStatus(StartAsOtherUser(body)); }

sockaddr_storage Loopback(int family, std::uint16_t port) {
  sockaddr_storage sa{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(sa);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = in6addr_loopback;
  }
  return sa;
}

int Connect(const sockaddr_storage& sa) {
  const int fd = ::socket(sa.ss_family, SOCK_STREAM, 0);
  const socklen_t len = sa.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) return -1;
  return fd;
}

enum Outcome { kClosedUnanswered = 0, kAnswered = 1, kNoAnswer = 2, kNoConnection = 3 };

// One whole call on a fresh connection: was it answered, or closed unanswered?
int CallOnce(const sockaddr_storage& sa, const std::string& request) {
  const int fd = Connect(sa);
  if (fd < 0) return kNoConnection;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  const int err = errno;
  ::close(fd);
  if (n > 0) return kAnswered;
  return n == 0 || err == ECONNRESET ? kClosedUnanswered : kNoAnswer;
}

std::string StatusCall(const std::string& host) {
  return "POST /wdc/status HTTP/1.1\r\nHost: " + host + "\r\n" + kVersionHeader +
         "\r\nOrigin: https://portal.test\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]";
}

// user 65534 sent the portal's Origin and read and removed another user's
// request: now only this user (and root) is served, over IPv4 and IPv6.
TEST_F(ApiServerTest, OnlyThisUsersConnectionsAreServed) {
  struct Case {
    int family;
    std::string listen;
    std::string host;
  };
  const Case cases[] = {{AF_INET, "127.0.0.1:0", "127.0.0.1"}, {AF_INET6, "[::1]:0", "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    ServerConfig config = Config();
    config.addr = c.listen;
    Start(config);
    const auto where = Loopback(c.family, server_->Port());
    const std::string call = StatusCall(c.host + ":" + std::to_string(server_->Port()));
    EXPECT_EQ(AsOtherUser([&] { return CallOnce(where, call); }), kClosedUnanswered);
    EXPECT_EQ(CallOnce(where, call), kAnswered);
    ASSERT_TRUE(server_->Shutdown(5s).has_value());
    server_.reset();
  }
}

// Another user holding more connections than the bound left the real page
// with none: connections are counted per user.
TEST_F(ApiServerTest, AFloodFromAnotherUserLeavesThisUsersCallsServed) {
  Start(Config());
  const auto where = Loopback(AF_INET, server_->Port());
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t flooder = StartAsOtherUser([&] {
    ::close(ready[0]);
    ::close(hold[1]);
    int opened = 0;
    for (int i = 0; i < 300; ++i) opened += Connect(where) >= 0 ? 1 : 0;
    const char note = opened == 300 ? 'y' : 'n';
    (void)!::write(ready[1], &note, 1);
    char done = 0;
    (void)!::read(hold[0], &done, 1);  // until the test is done
    return 0;
  });
  ::close(ready[1]);
  ::close(hold[0]);
  char note = 0;
  EXPECT_EQ(::read(ready[0], &note, 1), 1);
  EXPECT_EQ(note, 'y');
  // At once, while the flood's 300 connections are open.
  EXPECT_EQ(Post("/wdc/status", "[]").status, 200);
  ::close(hold[1]);
  ::close(ready[0]);
  EXPECT_EQ(ExitStatus(flooder), 0);
}

// A child (rclone, xdg-open) that inherits the listener keeps the port
// open after the client closes it, or after the client dies.
TEST_F(ApiServerTest, ItsSocketsAreNotInheritedByChildren) {
  Start(Config());
  const auto where = Loopback(AF_INET, server_->Port());
  const int held = Connect(where);
  ASSERT_GE(held, 0);
  // The server has accepted it once a call on another connection is answered.
  ASSERT_EQ(Post("/wdc/status", "[]").status, 200);
  const auto sockets = testing::OwnSocketsOnLocalPort(server_->Port());
  EXPECT_GE(sockets.size(), 2u) << "the listener and the accepted connection";
  EXPECT_EQ(testing::InheritedByChildren(sockets), std::vector<int>{});
  ::close(held);
}

}  // namespace
}  // namespace caldrix::api
