#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "p2p/tls_stream.hpp"

namespace caldrix::p2p {

// A client TLS context that trusts the system store (and SSL_CERT_FILE /
// SSL_CERT_DIR when set), verifies every peer and resumes sessions per
// dialled address.
std::shared_ptr<boost::asio::ssl::context> MakeVerifyingClientContext();

// Connects to host:port and completes the TLS handshake within `timeout`,
// checking the certificate chain and the host name (or IP) of `address`.
// Must run on a strand (or a single-threaded executor).
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> DialTls(
    boost::asio::ssl::context& ctx, const std::string& address, std::chrono::nanoseconds timeout);

// Splits "host:port" / "[v6]:port"; an error for anything else.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);
// Joins with square brackets around an IPv6 literal.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace caldrix::p2p

namespace caldrix::p2p {

// A verified TLS stream to the portal's tunnel endpoint; the session header
// is sent first when `sessionKey` is not empty. The caller owns the stream.
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> DialDownstream(
    boost::asio::ssl::context& ctx, std::chrono::nanoseconds timeout,
    const std::string& sessionKey, const std::string& address);

}  // namespace caldrix::p2p
