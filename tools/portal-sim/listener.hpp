#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "test_ca.hpp"

// What the simulator's TLS listeners share: the server context and the
// accept loop.
namespace caldrix::portalsim {

enum class ClientCerts { None, Requested, Required };
// A TLS 1.2+ server context with `identity`; client certificates, when
// requested or required, must be signed by `clientCa`.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerTls(
    const PemPair& identity, const std::string& clientCa = "", ClientCerts clientCerts = ClientCerts::None);

// Listens on host:port (0: a free port).
Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& io, const std::string& host,
                                              int port);

// Hands every accepted connection to `onAccept`; a failed accept (out of
// descriptors, say) is retried after a pause. Ends when the acceptor closes.
boost::asio::awaitable<void> AcceptLoop(
    boost::asio::ip::tcp::acceptor acceptor,
    std::function<void(boost::asio::ip::tcp::socket)> onAccept);

}  // namespace caldrix::portalsim
