#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"
#include "portal_handlers.hpp"
#include "test_ca.hpp"

namespace boost::asio {
class io_context;
}

namespace caldrix::portalsim {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  PemPair identity;       // the server's certificate and key
  std::string clientCa;   // PEM; client certificates are checked against it
  bool requireClientCert = false;
};

using Handler = std::function<SimResponse(const SimRequest&)>;

// Listens with TLS and HTTP/1.1 keep-alive, handing each request to
// `handler`; returns the bound port. The work runs on `io`.
Result<int> ServeHttps(boost::asio::io_context& io, const ServerOptions& options, Handler handler);

}  // namespace caldrix::portalsim
