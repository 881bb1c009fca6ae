/*
 * Moves batches of datagrams between a connected UDP socket and caller buffers with one recvmmsg
 * or sendmmsg call per batch of at most 64 messages. PrepareUpstream enlarges the receive buffer
 * and requests merged receives, which ReceiveWaiting reports per message as a segment size.
 * SendWaiting packs runs into segmented messages while the Sender allows it, then sends one
 * datagram per message for good.
 */
#include "udp_batch.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/udp_offload.hpp"

namespace caldrix::portalsim {

namespace {

// Caps messages per call and datagrams per send; every per-call array is sized by it.
constexpr std::size_t kMaxBatch = 64;

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

using Control = std::array<char, udp_offload::kSegmentControlSize>;

}  // namespace

// Both results are ignored, so a socket that refuses either keeps its defaults.
void PrepareUpstream(int fd) {
  // The default buffer holds three merged runs: a peer's burst arriving
  // while the relay writes to its stream would be dropped, and the tunnel's
  // TCP connections would back off for it. The system's maximum caps it.
  const int size = 4 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)udp_offload::EnableReceiveMerging(fd);
}

std::size_t ReceiveWaiting(int fd, std::span<const std::span<std::uint8_t>> slots, std::span<std::size_t> sizes,
                           std::span<std::size_t> segments, boost::system::error_code& ec) {
  ec.clear();
  // Never fills past the shortest output span: 100 slots with 10 sizes take at most 10 messages.
  const std::size_t want = std::min({slots.size(), sizes.size(), segments.size(), kMaxBatch});
  std::array<iovec, kMaxBatch> iov{};
  std::array<mmsghdr, kMaxBatch> msgs{};
  alignas(cmsghdr) std::array<Control, kMaxBatch> control{};
  for (std::size_t i = 0; i < want; ++i) {
    iov[i] = {slots[i].data(), slots[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i].data();
    msgs[i].msg_hdr.msg_controllen = control[i].size();
  }
  for (;;) {
    const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        sizes[i] = msgs[i].msg_len;
        segments[i] = udp_offload::ReceivedSegmentSize(msgs[i].msg_hdr);
      }
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // An empty queue leaves ec clear and returns 0.
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = LastError();
    return 0;
  }
}

std::size_t SendWaiting(int fd, std::span<const std::span<const std::uint8_t>> datagrams, Sender& how,
                        boost::system::error_code& ec) {
  ec.clear();
  std::array<iovec, kMaxBatch> iov{};
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<std::size_t, kMaxBatch> runs{};
  alignas(cmsghdr) std::array<Control, kMaxBatch> control{};
  std::size_t n_msgs = 0;
  std::size_t used = 0;
  while (used < datagrams.size() && used < kMaxBatch) {
    const std::size_t run = how.segment ? udp_offload::SegmentRun(datagrams.subspan(used), kMaxBatch - used) : 1;
    auto& hdr = msgs[n_msgs].msg_hdr;
    // A message's iovecs are the next run entries of iov, indexed by datagram: if message 0 takes
    // 3, message 1 starts at iov[3]; run never exceeds kMaxBatch - used, so iov stays in bounds.
    hdr.msg_iov = &iov[used];
    hdr.msg_iovlen = run;
    for (std::size_t k = 0; k < run; ++k) {
      // sendmmsg only reads the datagram.
      iov[used + k] = {const_cast<std::uint8_t*>(datagrams[used + k].data()), datagrams[used + k].size()};
    }
    if (run > 1) udp_offload::SetSegmentSize(hdr, control[n_msgs], datagrams[used].size());
    runs[n_msgs++] = run;
    used += run;
  }
  for (;;) {
    const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n_msgs), MSG_DONTWAIT);
    if (n > 0) {
      std::size_t sent = 0;
      // Counts datagrams, not messages: runs {3,1} with only the first message accepted returns 3.
      for (std::size_t m = 0; m < static_cast<std::size_t>(n); ++m) sent += runs[m];
      return sent;
    }
    // Zero accepted messages, including an empty input, reports would_block.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED) return runs[0];
    // A path that cannot take a segmented message: one datagram each from now on.
    if (how.segment && (errno == EINVAL || errno == EIO)) {
      how.segment = false;
      // Recurses at most once, since segment is now false.
      return SendWaiting(fd, datagrams, how, ec);
    }
    ec = LastError();
    return 0;
  }
}

}  // namespace caldrix::portalsim
