/*
 * Builds the shared verifying TLS context lazily, exactly once, even under concurrent first calls.
 */
#include "dial/dialer.hpp"

#include "dial/tls_dial.hpp"

namespace caldrix::dial {

std::shared_ptr<boost::asio::ssl::context> Dialer::Tls() const {
  std::call_once(once_, [this] { tls_ = MakeVerifyingClientContext(); });
  return tls_;
}

}  // namespace caldrix::dial
