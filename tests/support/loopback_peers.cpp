#include "support/loopback_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "core/host_port.hpp"

namespace caldrix::testing {

TcpClient::TcpClient(const std::string& address) {
  const auto split = net::SplitHostPort(address);
  if (!split) return;
  const std::string& host = split->host;
  // A host containing a colon is taken as an IPv6 literal.
  const int port = std::stoi(split->port);
  const bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  // This 5 s receive time-out bounds every Read and PeerClosed call.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // connected_ stays false when the address did not split or the connect failed.
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

TcpClient::~TcpClient() { Close(); }

bool TcpClient::Send(const std::string& s) {
  std::size_t sent = 0;
  while (sent < s.size()) {
    // send may accept only part of the buffer, so the loop resumes at the offset. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string TcpClient::Read(std::size_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    // Each recv asks only for the bytes still missing, so nothing past n is consumed; n = 20000
    // reads up to 16384 bytes, then up to 3616.
    const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

bool TcpClient::PeerClosed() {
  char c;
  // A byte that arrives instead is consumed, and the result is false.
  const ssize_t n = ::recv(fd_, &c, 1, 0);
  if (n == 0) return true;
  // A receive time-out is a peer that kept the connection open.
  return n < 0 && (errno == ECONNRESET || errno == EPIPE);
}

void TcpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

struct TcpEchoServer::Impl {
  int listenFd = -1;
  int port = 0;
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<int> connections;
  std::vector<std::thread> threads;
  std::thread acceptor;
};

TcpEchoServer::TcpEchoServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s.listenFd, 128);
  socklen_t len = sizeof a;
  ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  s.port = ntohs(a.sin_port);
  // The lambda holds a reference into Impl, which lives on the heap and so stays at one address
  // for the whole life of the thread.
  s.acceptor = std::thread([&s] {
    for (;;) {
      const int fd = ::accept(s.listenFd, nullptr, nullptr);
      if (fd < 0) return;
      ++s.accepted;
      std::lock_guard lock(s.mu);
      s.connections.push_back(fd);
      s.threads.emplace_back([fd] {
        char buf[65536];
        for (;;) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  });
}

TcpEchoServer::~TcpEchoServer() {
  // Shutting the listener makes the blocked accept fail, so the acceptor returns. It is joined
  // before the lock is taken, so no connection can be added afterwards.
  Impl& s = *impl_;
  ::shutdown(s.listenFd, SHUT_RDWR);
  s.acceptor.join();
  ::close(s.listenFd);
  std::lock_guard lock(s.mu);
  // shutdown wakes each echo thread from recv. Descriptors are closed only after the joins, so
  // their numbers cannot be reused while a thread still uses them.
  for (const int fd : s.connections) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : s.threads) t.join();
  for (const int fd : s.connections) ::close(fd);
}

int TcpEchoServer::Port() const { return impl_->port; }
std::string TcpEchoServer::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
int TcpEchoServer::Accepted() const { return impl_->accepted.load(); }

UdpEchoServer::UdpEchoServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // A short receive time-out lets the thread notice the stop flag.
  timeval tv{0, 100000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  thread_ = std::thread([this] {
    char buf[65536];
    while (!stop_) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // Receive time-outs land here and loop back to check stop_.
      if (n < 0) continue;
      ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  });
}

UdpEchoServer::~UdpEchoServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string UdpEchoServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

bool EchoesConcurrently(const std::string& address, int n) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      TcpClient c(address);
      // Each payload is 64 KiB of one letter, led by its index: i = 27 gives "27bbb...". Streams
      // crossed between connections would therefore not compare equal.
      std::string payload(64 * 1024, static_cast<char>('a' + i % 26));
      payload.replace(0, std::to_string(i).size(), std::to_string(i));
      if (c.Connected() && c.Send(payload) && c.Read(payload.size()) == payload) ++good;
    });
  }
  for (auto& t : threads) t.join();
  return good == n;
}

}  // namespace caldrix::testing
