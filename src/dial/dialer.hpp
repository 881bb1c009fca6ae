#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <mutex>

namespace caldrix::dial {

// What every client stream to the portal's endpoints shares: one verifying
// TLS context (with its per-address session cache) and the dial time-out.
// Port forwards and trusted connections dial through the same one, and a
// program that only starts trusted connections needs nothing else.
class Dialer {
 public:
  explicit Dialer(std::chrono::nanoseconds timeout = std::chrono::seconds(15))
      : timeout_(timeout) {}
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Made on first use, not at start: loading the trust store parses every
  // system CA certificate, about 2 MB of heap and libcrypto pages that an
  // idle client never needs.
  std::shared_ptr<boost::asio::ssl::context> Tls() const;
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace caldrix::dial
