#include "udp_batch.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace caldrix::portalsim {

namespace {

constexpr std::size_t kMaxBatch = 64;

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

}  // namespace

std::size_t ReceiveWaiting(int fd, std::span<const std::span<std::uint8_t>> slots,
                           std::span<std::size_t> sizes, boost::system::error_code& ec) {
  ec.clear();
  const std::size_t want = std::min({slots.size(), sizes.size(), kMaxBatch});
  std::array<iovec, kMaxBatch> iov{};
  std::array<mmsghdr, kMaxBatch> msgs{};
  for (std::size_t i = 0; i < want; ++i) {
    iov[i] = {slots[i].data(), slots[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      for (int i = 0; i < n; ++i) sizes[static_cast<std::size_t>(i)] = msgs[static_cast<std::size_t>(i)].msg_len;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = LastError();
    return 0;
  }
}

std::size_t SendWaiting(int fd, std::span<const std::span<const std::uint8_t>> datagrams,
                        boost::system::error_code& ec) {
  ec.clear();
  const std::size_t want = std::min(datagrams.size(), kMaxBatch);
  std::array<iovec, kMaxBatch> iov{};
  std::array<mmsghdr, kMaxBatch> msgs{};
  for (std::size_t i = 0; i < want; ++i) {
    // sendmmsg only reads the datagram.
    iov[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED) return 1;
    ec = LastError();
    return 0;
  }
}

}  // namespace caldrix::portalsim
