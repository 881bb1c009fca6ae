#pragma once

// Many datagrams per system call on a connected UDP socket: a relay that
// paid one call per datagram would cost more than the tunnels it carries.
// Runs of equal datagrams travel as one segmented message both ways when
// the kernel allows.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace caldrix::portalsim {

// Readies an upstream socket for a busy tunnel: room for bursts of merged
// runs, and runs from one sender handed over merged (see ReceiveWaiting).
void PrepareUpstream(int fd);

// Receives the messages already waiting on `fd`, one per slot, without
// waiting; their lengths go to `sizes` and, for a merged run of datagrams,
// each datagram's size to `segments` (0 for a message of one datagram).
// Returns how many messages (0 when none).
std::size_t ReceiveWaiting(int fd, std::span<const std::span<std::uint8_t>> slots,
                           std::span<std::size_t> sizes, std::span<std::size_t> segments,
                           boost::system::error_code& ec);

// How a relay sends: runs of equal datagrams as one message until the path
// refuses one.
struct Sender {
  bool segment = true;
};

// Sends as many of `datagrams`, in order, as the socket takes now and
// returns how many it took; `ec` is would_block when it took no more. A
// port-unreachable report left by an earlier datagram costs the message it
// comes back on, whose datagrams count as sent: WireGuard retries.
std::size_t SendWaiting(int fd, std::span<const std::span<const std::uint8_t>> datagrams, Sender& how,
                        boost::system::error_code& ec);

}  // namespace caldrix::portalsim
