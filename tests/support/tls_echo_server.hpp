#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/test_pki.hpp"

namespace caldrix::testing {

// A TLS server on 127.0.0.1 standing in for the portal's tunnel endpoint: it
// reads the 512-byte session header of each connection, then echoes every
// byte back until the peer closes.
class TlsEchoServer {
 public:
  explicit TlsEchoServer(const TestPki& pki);
  ~TlsEchoServer();

  int Port() const;
  std::string Address() const;  // 127.0.0.1:port
  // Headers received so far, in arrival order.
  std::vector<std::string> Headers() const;
  // Connections that have ended (peer closed or failed).
  int ClosedConnections() const;
  // Handshakes that resumed an earlier TLS session.
  int ResumedConnections() const;
  // Reads `n` bytes of header (0: none) before echoing.
  void SetHeaderSize(std::size_t n);
  // Connections whose header starts with `prefix` are cut (TCP closed, no
  // TLS close) once `bytes` bytes have been echoed: an endpoint that drops
  // a forward in the middle of a transfer.
  void DropAfter(const std::string& prefix, std::size_t bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace caldrix::testing
