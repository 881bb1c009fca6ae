#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "dial/tls_conn.hpp"
#include "dial/tls_stream.hpp"

namespace caldrix::dial {

// A client TLS context that trusts the system store (and SSL_CERT_FILE /
// SSL_CERT_DIR when set), verifies every peer and resumes sessions per
// dialled address.
std::shared_ptr<boost::asio::ssl::context> MakeVerifyingClientContext();

// Connects to host:port and completes the TLS handshake within `timeout`,
// checking the certificate chain and the host name (or IP) of `address`.
// Must run on a strand (or a single-threaded executor).
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> DialTls(
    boost::asio::ssl::context& ctx, const std::string& address, std::chrono::nanoseconds timeout);


}  // namespace caldrix::dial

namespace caldrix::dial {

// The 512-byte session header: the key's first 512 bytes, zero-filled.
std::string BuildSessionHeader(const std::string& key);

// A verified TLS stream to the portal's tunnel endpoint; the session header
// is sent first when `sessionKey` is not empty. The caller owns the stream.
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> DialDownstream(
    boost::asio::ssl::context& ctx, std::chrono::nanoseconds timeout,
    const std::string& sessionKey, const std::string& address);

// DialDownstream, the stream then handed over to be driven from plain
// threads (TlsConn). Must run on a strand (or a single-threaded executor).
// The key and address are copied: a coroutine must not keep references to
// its caller's temporaries.
boost::asio::awaitable<Result<std::shared_ptr<TlsConn>>> DialDownstreamTlsConn(
    boost::asio::ssl::context& ctx, std::chrono::nanoseconds timeout, std::string sessionKey,
    std::string address);

// DialDownstream as a port forward uses it: the header goes out even for an
// empty key (512 zero bytes), and a failure says which step failed, as the
// forward reports the two apart.
enum class DownstreamStep { Dial, Header };
struct DownstreamFailure {
  DownstreamStep step;
  Error error;  // the texts of DialDownstream
};
enum class EmptyKey { SendNoHeader, SendZeroHeader };
boost::asio::awaitable<std::expected<std::unique_ptr<TlsStream>, DownstreamFailure>>
DialDownstreamSteps(boost::asio::ssl::context& ctx, std::chrono::nanoseconds timeout,
                    const std::string& sessionKey, const std::string& address, EmptyKey emptyKey,
                    const log::Logger* logger = nullptr);

}  // namespace caldrix::dial
