#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>

#include "portal_handlers.hpp"

namespace caldrix::portalsim {

struct HttpHandlers {
  std::function<SimResponse(const SimRequest&)> handle;
  // Told the upstream's answer to a forwarded request.
  std::function<void(const SimRequest&, const SimResponse&)> forwarded;
};

// Serves HTTP/1.1 with keep-alive over TLS on `acceptor`, handing each
// request to `handlers`.
void ServeHttps(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<boost::asio::ssl::context> tls,
                HttpHandlers handlers);

}  // namespace caldrix::portalsim
