#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "core/done.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "dial/tls_dial.hpp"
#include "forward/traffic.hpp"

namespace caldrix::forward {

// Copies bytes both ways between a local connection and its TLS stream until
// either direction ends or `stop` closes; then closes both (no half-close).
// The error of the first direction to end, none for a clean end of stream.
// Must run on the strand that owns both connections. Bytes moved each way are
// added to `counters` when given (it must outlive the relay).
boost::asio::awaitable<std::optional<Error>> relay(boost::asio::ip::tcp::socket& local,
                                                   dial::TlsStream& remote, const Done& stop,
                                                   const log::Logger& logger,
                                                   TrafficCounters* counters = nullptr);

}  // namespace caldrix::forward
