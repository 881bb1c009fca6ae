#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "portal_handlers.hpp"

namespace caldrix::portalsim {

// Sends `f` to its plain-HTTP upstream and answers with the upstream's
// status, headers (less hop-by-hop ones) and body; 502 when it cannot be
// reached or its reply is unreadable or longer than `bodyLimit`.
boost::asio::awaitable<SimResponse> ForwardHttp(const Forward& f, std::uint64_t bodyLimit);

}  // namespace caldrix::portalsim
