#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.hpp"

// A small HTTPS server on 127.0.0.1 with a certificate from a CA made at
// test time: it answers every GET with one configured reply, or holds the
// connection without answering, and records the paths it was asked for.
// Connections are served at once, each on a thread of its own, so several
// clients asking together are all seen.
namespace caldrix::testing {

class TlsTestServer {
 public:
  explicit TlsTestServer(const TestPki& pki);
  ~TlsTestServer();

  std::uint16_t Port() const { return port_; }
  std::string BaseUrl() const { return "https://localhost:" + std::to_string(port_); }
  void Reply(int status, std::string body);
  // Accept, read the request and never answer.
  void Hang();
  // Replies wait (requests are still read and counted) until released.
  void HoldReplies();
  void ReleaseReplies();
  // Answer 200 with a body of `bytes` bytes made as it is sent, never held
  // whole, until the client stops reading.
  void Stream(std::uint64_t bytes);
  // Body bytes handed to the connection by Stream answers so far.
  std::uint64_t Streamed() const;
  int Hits() const;
  // Connections accepted so far.
  int Accepted() const;
  std::vector<std::string> Paths() const;

 private:
  void Loop();
  void Serve(int fd);
  void SendStream(void* ssl, std::uint64_t bytes);

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool hang_ = false;
  bool held_ = false;
  int accepted_ = 0;
  std::uint64_t streamBytes_ = 0;  // 0: answer with body_
  std::uint64_t streamed_ = 0;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> paths_;
  std::thread thread_;
  std::vector<std::thread> workers_;  // one per connection, joined at the end
};

}  // namespace caldrix::testing
