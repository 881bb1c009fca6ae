#include "wg/udp_bind.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>

#include "core/host_port.hpp"
#include "core/udp_offload.hpp"

namespace caldrix::wg {
namespace {

class UdpEndpoint final : public Endpoint {
 public:
  explicit UdpEndpoint(const sockaddr_storage& addr) : addr_(addr) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override {
    char ip[INET6_ADDRSTRLEN] = {};
    if (addr_.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &V6().sin6_addr, ip, sizeof ip);
      return "[" + std::string(ip) + "]:" + std::to_string(ntohs(V6().sin6_port));
    }
    inet_ntop(AF_INET, &V4().sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(V4().sin_port));
  }
  std::vector<std::uint8_t> DstToBytes() const override {
    std::vector<std::uint8_t> out;
    const auto* ip = addr_.ss_family == AF_INET6 ? reinterpret_cast<const std::uint8_t*>(&V6().sin6_addr)
                                                 : reinterpret_cast<const std::uint8_t*>(&V4().sin_addr);
    out.assign(ip, ip + (addr_.ss_family == AF_INET6 ? 16 : 4));
    const std::uint16_t port = addr_.ss_family == AF_INET6 ? V6().sin6_port : V4().sin_port;
    const auto* pb = reinterpret_cast<const std::uint8_t*>(&port);
    out.insert(out.end(), pb, pb + 2);
    return out;
  }
  std::string DstIP() const override {
    auto split = net::SplitHostPort(DstToString());
    return split ? split->host : std::string();
  }
  std::string SrcIP() const override { return ""; }

  const sockaddr_storage& Addr() const { return addr_; }
  bool Same(const sockaddr_storage& other, socklen_t len) const {
    return len == Len() && std::memcmp(&addr_, &other, len) == 0;
  }
  socklen_t Len() const { return addr_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

 private:
  const sockaddr_in& V4() const { return reinterpret_cast<const sockaddr_in&>(addr_); }
  const sockaddr_in6& V6() const { return reinterpret_cast<const sockaddr_in6&>(addr_); }
  sockaddr_storage addr_;
};

// Datagrams per sendmmsg or recvmmsg, and so per segmented send too.
constexpr std::size_t kUdpBatch = 32;

Error ClosedError() { return Error::FromCode(std::make_error_code(std::errc::bad_file_descriptor)); }

}  // namespace

struct UdpBind::Sockets {
  int v4 = -1;
  int v6 = -1;
  std::atomic<bool> closed{false};
  ~Sockets() {
    if (v4 >= 0) ::close(v4);
    if (v6 >= 0) ::close(v6);
  }
};

namespace {

Result<int> OpenSocket(int family, const std::string& host, std::uint16_t port, std::uint32_t mark) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    if (!host.empty()) inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (!host.empty()) inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    len = sizeof a;
  }
  // Large buffers keep bursts from being dropped by the kernel.
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (mark) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err));
  }
  return fd;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

// Receives into room of its own, where the kernel may put a run of
// datagrams from one sender merged, and hands them out one view each: one
// trip through the stack per run instead of one per datagram.
class MergedReceiver {
 public:
  MergedReceiver(std::shared_ptr<UdpBind::Sockets> sockets, int fd)
      : sockets_(std::move(sockets)), fd_(fd), room_(new std::uint8_t[kMessages * kMessageRoom]) {
    merged_ = udp_offload::EnableReceiveMerging(fd_);
  }

  // The views stay valid until the next call: the room is refilled only
  // once every piece of the last receive was handed out.
  Result<std::size_t> operator()(std::span<std::span<const std::uint8_t>> views, std::span<EndpointPtr> eps) {
    const std::size_t want = std::min(views.size(), eps.size());
    if (want == 0) return 0;
    while (next_ == pieces_.size()) {
      if (auto s = ReceiveMore(); !s) return Fail(s.error());
    }
    std::size_t out = 0;
    for (; out < want && next_ < pieces_.size(); ++next_, ++out) {
      const Piece& p = pieces_[next_];
      views[out] = {room_.get() + p.at, p.size};
      eps[out] = from_[p.message];
    }
    return out;
  }

 private:
  static constexpr std::size_t kMessages = 16;
  static constexpr std::size_t kMessageRoom = 65536;
  struct Piece {
    std::size_t at;
    std::size_t size;
    std::size_t message;  // its sender is from_[message]
  };

  // Blocks for the first message, then takes whatever else is queued.
  Status ReceiveMore() {
    pieces_.clear();
    next_ = 0;
    std::array<mmsghdr, kMessages> msgs{};
    std::array<iovec, kMessages> iov{};
    std::array<sockaddr_storage, kMessages> from{};
    alignas(cmsghdr) std::array<std::array<char, udp_offload::kSegmentControlSize>, kMessages> control{};
    for (;;) {
      // Afresh for every call: the kernel shortens the lengths it fills in,
      // and a shortened control length would lose the next run's segment size.
      for (std::size_t i = 0; i < kMessages; ++i) {
        iov[i] = {room_.get() + i * kMessageRoom, kMessageRoom};
        auto& h = msgs[i].msg_hdr;
        h.msg_iov = &iov[i];
        h.msg_iovlen = 1;
        h.msg_name = &from[i];
        h.msg_namelen = sizeof from[i];
        h.msg_control = control[i].data();
        h.msg_controllen = control[i].size();
      }
      if (sockets_->closed) return Fail(ClosedError());
      const int n = ::recvmmsg(fd_, msgs.data(), kMessages, MSG_WAITFORONE, nullptr);
      if (sockets_->closed) return Fail(ClosedError());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno));
      }
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        const auto& h = msgs[i].msg_hdr;
        if (h.msg_namelen == 0) continue;  // the wake-up of shutdown, not a datagram
        // A steady peer keeps one endpoint object: no allocation per datagram.
        if (!last_ || !last_->Same(from[i], h.msg_namelen)) last_ = std::make_shared<UdpEndpoint>(from[i]);
        // Once per message, not per piece: a reference count is not free.
        from_[i] = last_;
        const std::size_t seg = merged_ ? udp_offload::ReceivedSegmentSize(h) : 0;
        udp_offload::ForEachDatagram(msgs[i].msg_len, seg, [&](std::size_t at, std::size_t size) {
          pieces_.push_back({i * kMessageRoom + at, size, i});
        });
      }
      if (!pieces_.empty()) return Ok();
    }
  }

  std::shared_ptr<UdpBind::Sockets> sockets_;
  int fd_;
  bool merged_ = false;
  std::unique_ptr<std::uint8_t[]> room_;  // left uninitialised: untouched pages cost nothing
  std::vector<Piece> pieces_;  // what the last receive brought
  std::size_t next_ = 0;       // the first piece not handed out yet
  std::shared_ptr<UdpEndpoint> last_;
  std::array<EndpointPtr, kMessages> from_;  // the sender of each message of the last receive
};

ViewFunc Receiver(std::shared_ptr<UdpBind::Sockets> sockets, int fd) {
  auto receiver = std::make_shared<MergedReceiver>(std::move(sockets), fd);
  return [receiver](std::span<std::span<const std::uint8_t>> views, std::span<EndpointPtr> eps) {
    return (*receiver)(views, eps);
  };
}

}  // namespace

UdpBind::UdpBind(std::string host) : host_(std::move(host)) {}

UdpBind::~UdpBind() { (void)Close(); }

Result<OpenResult> UdpBind::Open(std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (sockets_ && !sockets_->closed) return Fail("udp bind: already open");
  auto s = std::make_shared<Sockets>();
  const bool v6_host = host_.find(':') != std::string::npos;
  OpenResult out;
  if (!v6_host) {
    auto fd = OpenSocket(AF_INET, host_, port, mark_);
    if (!fd) return FailWrap("udp bind: listen on port " + std::to_string(port), fd.error());
    s->v4 = *fd;
    port = BoundPort(*fd);
    out.viewers.push_back(Receiver(s, s->v4));
  }
  if (v6_host || host_.empty()) {
    auto fd = OpenSocket(AF_INET6, host_, port, mark_);
    if (fd) {
      s->v6 = *fd;
      port = BoundPort(*fd);
      out.viewers.push_back(Receiver(s, s->v6));
    } else if (v6_host) {
      return FailWrap("udp bind: listen on port " + std::to_string(port), fd.error());
    }
  }
  out.port = port;
  sockets_ = s;
  return out;
}

Status UdpBind::Close() {
  std::lock_guard lock(mu_);
  if (!sockets_) return Ok();
  sockets_->closed = true;
  // Wakes receivers blocked in recvfrom; the descriptors close with the last user.
  if (sockets_->v4 >= 0) ::shutdown(sockets_->v4, SHUT_RDWR);
  if (sockets_->v6 >= 0) ::shutdown(sockets_->v6, SHUT_RDWR);
  sockets_.reset();
  return Ok();
}

Status UdpBind::Send(std::span<const std::span<const std::uint8_t>> datagrams, const EndpointPtr& ep) {
  const auto* udp = dynamic_cast<const UdpEndpoint*>(ep.get());
  if (!udp) return Fail("udp bind: not a UDP endpoint");
  std::shared_ptr<Sockets> s;
  {
    std::lock_guard lock(mu_);
    s = sockets_;
  }
  if (!s) return Fail(ClosedError());
  const int fd = udp->Addr().ss_family == AF_INET6 ? s->v6 : s->v4;
  if (fd < 0) return Fail("udp bind: no socket for the endpoint's address family");
  // Batches leave with one sendmmsg; with segmentation offload each run of
  // equal datagrams is one message the kernel cuts only on delivery.
  const bool gso = gso_.load(std::memory_order_relaxed);
  std::array<mmsghdr, kUdpBatch> msgs{};
  std::array<iovec, kUdpBatch> iov{};
  std::array<std::size_t, kUdpBatch> per_msg{};
  alignas(cmsghdr) std::array<std::array<char, udp_offload::kSegmentControlSize>, kUdpBatch> control{};
  for (std::size_t done = 0; done < datagrams.size();) {
    std::size_t n_msgs = 0;
    std::size_t used = done;
    while (used < datagrams.size() && n_msgs < kUdpBatch && used - done < kUdpBatch) {
      const std::size_t run = gso ? udp_offload::SegmentRun(datagrams.subspan(used), kUdpBatch - (used - done)) : 1;
      auto& hdr = msgs[n_msgs].msg_hdr;
      hdr = {};
      hdr.msg_iov = &iov[used - done];
      hdr.msg_iovlen = run;
      hdr.msg_name = const_cast<sockaddr_storage*>(&udp->Addr());
      hdr.msg_namelen = udp->Len();
      for (std::size_t k = 0; k < run; ++k) {
        const auto d = datagrams[used + k];
        iov[used - done + k] = {const_cast<std::uint8_t*>(d.data()), d.size()};
      }
      if (run > 1) udp_offload::SetSegmentSize(hdr, control[n_msgs], datagrams[used].size());
      per_msg[n_msgs++] = run;
      used += run;
    }
    const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n_msgs), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // A path that cannot take a run whole (a kernel without the offload,
      // or a route with a smaller MTU): send datagram by datagram from now on.
      if (gso && (errno == EINVAL || errno == EIO)) {
        gso_.store(false, std::memory_order_relaxed);
        return Send(datagrams.subspan(done), ep);
      }
      return Fail(Error::FromErrno(errno));
    }
    for (int m = 0; m < sent; ++m) done += per_msg[static_cast<std::size_t>(m)];
  }
  return Ok();
}

Result<EndpointPtr> UdpBind::ParseEndpoint(std::string_view text) {
  const auto split = net::SplitHostPort(text);
  if (!split) return Fail("endpoint must be ip:port");
  const std::string& host = split->host;
  const std::string_view port_text = split->port;
  unsigned port = 0;
  const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535)
    return Fail("endpoint has an invalid port");
  sockaddr_storage ss{};
  if (host.find(':') != std::string::npos) {  // it came in brackets
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    if (inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return Fail("endpoint has an invalid IPv6 address");
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return Fail("endpoint has an invalid IPv4 address");
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
  }
  return std::make_shared<UdpEndpoint>(ss);
}

Status UdpBind::SetMark(std::uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  if (sockets_) {
    for (int fd : {sockets_->v4, sockets_->v6})
      if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return Fail(Error::FromErrno(errno));
  }
  return Ok();
}

}  // namespace caldrix::wg
