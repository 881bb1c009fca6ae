#pragma once

// Blocking socket helpers shared by the relay benchmark's far end and driver.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace caldrix::bench {

// The command that opens every benchmark stream: one letter and a count.
//   'E' 0: echo every byte until the peer closes (set-up time)
//   'D' n: the far end sends n bytes (download through the relay)
//   'U' n: the far end reads n bytes, then answers one byte (upload)
struct Command {
  char op = 'E';
  std::uint64_t count = 0;
};
constexpr std::size_t kCommandSize = 9;

inline void EncodeCommand(const Command& c, unsigned char* out) {
  out[0] = static_cast<unsigned char>(c.op);
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<unsigned char>(c.count >> (8 * i));
}

inline Command DecodeCommand(const unsigned char* in) {
  Command c;
  c.op = static_cast<char>(in[0]);
  for (int i = 0; i < 8; ++i) c.count |= std::uint64_t{in[1 + i]} << (8 * i);
  return c;
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline sockaddr* AsSockaddr(sockaddr_in& a) { return reinterpret_cast<sockaddr*>(&a); }

inline void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A listener on 127.0.0.1 with a port the system picks; returns fd and port.
inline std::pair<int, int> ListenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = Loopback(0);
  if (::bind(fd, AsSockaddr(addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, AsSockaddr(addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

// A connected socket to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto addr = Loopback(port);
  if (::connect(fd, AsSockaddr(addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  SetNoDelay(fd);
  return fd;
}

inline bool WriteAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool ReadAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace caldrix::bench
