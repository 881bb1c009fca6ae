#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace caldrix::testing {

// A blocking TCP client of a loopback listener ("host:port", "[v6]:port").
class TcpClient {
 public:
  explicit TcpClient(const std::string& address);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool Connected() const { return connected_; }
  // False when not everything could be sent.
  bool Send(const std::string& s);
  // Reads exactly n bytes, or what arrives before the peer closes or 5 s pass.
  std::string Read(std::size_t n);
  // True when the peer has closed (end of stream or a reset); false when data
  // comes instead or nothing happens for 5 s.
  bool PeerClosed();
  void Close();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A plain TCP echo server on 127.0.0.1 (a service behind the portal).
class TcpEchoServer {
 public:
  TcpEchoServer();
  ~TcpEchoServer();
  TcpEchoServer(const TcpEchoServer&) = delete;
  TcpEchoServer& operator=(const TcpEchoServer&) = delete;

  int Port() const;
  std::string Address() const;  // 127.0.0.1:port
  int Accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A UDP echo server on 127.0.0.1: every datagram goes back to its sender.
class UdpEchoServer {
 public:
  UdpEchoServer();
  ~UdpEchoServer();
  UdpEchoServer(const UdpEchoServer&) = delete;
  UdpEchoServer& operator=(const UdpEchoServer&) = delete;

  std::string Address() const;  // 127.0.0.1:port

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends a distinct payload on each of `n` connections at once; true when
// every one came back whole.
bool EchoesConcurrently(const std::string& address, int n);

}  // namespace caldrix::testing
