#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/peer_owner.hpp"

namespace caldrix::api {
namespace {

// Fills the port and address of one side of `id` from a socket address.
void SetDiagSide(const sockaddr_storage& sa, __be16& port, __be32 (&addr)[4]) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    port = in.sin_port;
    addr[0] = in.sin_addr.s_addr;
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    port = in6.sin6_port;
    std::memcpy(addr, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
}

struct NetlinkFd {
  int fd;
  ~NetlinkFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<uid_t> LoopbackPeerOwner(int connectedFd) {
  sockaddr_storage local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (::getsockname(connectedFd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return FailWrap("peer owner: addresses", Error::FromErrno(errno));
  }
  if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) ||
      peer.ss_family != local.ss_family) {
    return Fail("peer owner: not a TCP connection over IPv4 or IPv6");
  }

  // The peer's socket seen from its side: its address is the source, ours
  // the destination. One exact lookup, not a dump of the table.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = static_cast<__u8>(peer.ss_family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  SetDiagSide(peer, ask.request.id.idiag_sport, ask.request.id.idiag_src);
  SetDiagSide(local, ask.request.id.idiag_dport, ask.request.id.idiag_dst);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const NetlinkFd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return FailWrap("peer owner: sock_diag socket", Error::FromErrno(errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
    return FailWrap("peer owner: sock_diag request", Error::FromErrno(errno));
  }
  // The kernel answers within the send: the reply is already queued.
  char reply[8192];
  ssize_t n = -1;
  do {
    n = ::recv(nl.fd, reply, sizeof reply, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FailWrap("peer owner: sock_diag reply", Error::FromErrno(errno));
  // Each message: its header, then its payload at the aligned header length.
  constexpr std::size_t kHeaderLength = NLMSG_ALIGN(sizeof(nlmsghdr));
  const auto size = static_cast<std::size_t>(n);
  for (std::size_t at = 0; at + kHeaderLength <= size;) {
    nlmsghdr h{};
    std::memcpy(&h, reply + at, sizeof h);
    if (h.nlmsg_len < kHeaderLength || at + h.nlmsg_len > size) break;
    const char* payload = reply + at + kHeaderLength;
    const std::size_t payloadLength = h.nlmsg_len - kHeaderLength;
    at += NLMSG_ALIGN(h.nlmsg_len);
    if (h.nlmsg_type == NLMSG_ERROR && payloadLength >= sizeof(nlmsgerr)) {
      nlmsgerr err{};
      std::memcpy(&err, payload, sizeof err);
      return FailWrap("peer owner: sock_diag", Error::FromErrno(-err.error));
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLength < sizeof(inet_diag_msg)) continue;
    inet_diag_msg found{};
    std::memcpy(&found, payload, sizeof found);
    if (found.id.idiag_sport != ask.request.id.idiag_sport ||
        found.id.idiag_dport != ask.request.id.idiag_dport) {
      continue;
    }
    // A socket its owner has closed (a time-wait entry the kernel reports
    // as uid 0) says nothing true about who sent the call.
    if (found.idiag_inode == 0) return Fail("peer owner: the peer's socket is already closed");
    return static_cast<uid_t>(found.idiag_uid);
  }
  return Fail("peer owner: the peer's socket is not in the kernel's table");
}

}  // namespace caldrix::api
