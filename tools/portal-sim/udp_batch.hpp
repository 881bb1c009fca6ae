#pragma once

// Many datagrams per system call on a connected UDP socket: a relay that
// paid one call per datagram would cost more than the tunnels it carries.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace caldrix::portalsim {

// Receives the datagrams already waiting on `fd`, one per slot, without
// waiting; their lengths go to `sizes`. Returns how many (0 when none).
std::size_t ReceiveWaiting(int fd, std::span<const std::span<std::uint8_t>> slots,
                           std::span<std::size_t> sizes, boost::system::error_code& ec);

// Sends as many of `datagrams`, in order, as the socket takes now and
// returns how many it took; `ec` is would_block when it took no more. A
// port-unreachable report left by an earlier datagram costs the datagram it
// comes back on, which counts as sent: WireGuard retries.
std::size_t SendWaiting(int fd, std::span<const std::span<const std::uint8_t>> datagrams,
                        boost::system::error_code& ec);

}  // namespace caldrix::portalsim
