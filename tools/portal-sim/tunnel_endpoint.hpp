#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <vector>

#include "jsonl_file.hpp"
#include "sim_config.hpp"

namespace caldrix::portalsim {

// The portal's tunnel endpoint: every TLS connection on `acceptor` starts
// with a 512-byte session header (the key, zero-filled) that picks a route;
// unknown keys are closed. "localproxy" and "smb" relay raw bytes to a TCP
// upstream, "nat" carries 4-byte big-endian length-framed datagrams to and
// from a UDP upstream. Each session ends as one line in `records`.
void ServeTunnels(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<boost::asio::ssl::context> tls,
                  std::vector<TunnelRoute> routes, std::shared_ptr<JsonlFile> records);

}  // namespace caldrix::portalsim
