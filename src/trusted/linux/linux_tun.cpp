/*
 * Wraps a Linux TUN adapter whose packets carry a virtio-net header. Create opens the device
 * without blocking, names the adapter, asks for checksum and TCP segmentation offload, sets the
 * MTU and brings the link up, then adds an eventfd that only wakes blocked readers. ReadBatch
 * reads one frame into frame_ and lets split_ cut it into packets, and WriteBatch lets merge_
 * group packets into frames for writev. Close marks closed_, signals the eventfd, then closes the
 * descriptor under fdMu_, which reads and writes hold shared.
 */
#include "trusted/linux/linux_tun.hpp"

#include <fcntl.h>
#include <net/if.h>
// After <net/if.h>: the kernel header would declare its flags a second time.
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/text.hpp"
#include "dial/net_errors.hpp"

namespace caldrix::trusted {

namespace {

// `ifr` is zeroed, so the name stays terminated.
void SetName(ifreq& ifr, std::string_view name) {
  // Copies at most IFNAMSIZ - 1 bytes, so a 20-byte name keeps its first 15 and the last byte of
  // ifr_name stays zero.
  std::memcpy(ifr.ifr_name, name.data(), std::min<std::size_t>(name.size(), IFNAMSIZ - 1));
}

// Interface settings go through an ordinary datagram socket's ioctls.
Status SetLinkParams(const char* name, int mtu) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return FailWrap("socket", Error::FromErrno(errno));
  ifreq ifr{};
  SetName(ifr, name);
  ifr.ifr_mtu = mtu;
  if (::ioctl(sock, SIOCSIFMTU, &ifr) != 0) {
    const int err = errno;
    ::close(sock);
    return FailWrap("set mtu", Error::FromErrno(err));
  }
  // Clears the union after the MTU call so SIOCGIFFLAGS fills a zeroed field; ifr_name lies
  // outside the union and stays set.
  std::memset(&ifr.ifr_ifru, 0, sizeof ifr.ifr_ifru);
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0) {
      ::close(sock);
      return Ok();
    }
  }
  const int err = errno;
  ::close(sock);
  return FailWrap("bring up", Error::FromErrno(err));
}

}  // namespace

Result<std::shared_ptr<LinuxTun>> LinuxTun::Create(const std::string& name, int mtu) {
  // The kernel cuts longer names silently; a different name than asked for
  // would configure the wrong adapter.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos) {
    return Fail("invalid adapter name " + text::Quote(name));
  }
  // Opened non-blocking so ReadBatch can tell an empty queue (EAGAIN) from data and wait in poll
  // alongside the eventfd instead.
  const int fd = ::open(kTunDevicePath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FailWrap(std::string("open ") + kTunDevicePath, Error::FromErrno(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  SetName(ifr, name);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    ::close(fd);
    return FailWrap("TUNSETIFF", Error::FromErrno(err));
  }
  // Best effort: a kernel that refuses still sends whole, checksummed
  // packets behind an empty header, which reads the same.
  (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
  // Uses the name TUNSETIFF wrote back into ifr, which is the adapter the kernel actually created.
  if (auto st = SetLinkParams(ifr.ifr_name, mtu); !st) {
    ::close(fd);
    return Fail(st.error());
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return FailWrap("eventfd", Error::FromErrno(err));
  }
  return std::shared_ptr<LinuxTun>(new LinuxTun(fd, wake, mtu));
}

LinuxTun::~LinuxTun() {
  // Close runs first because it writes to wakeFd_, which is closed only afterwards.
  Close();
  ::close(wakeFd_);
}

Result<std::size_t> LinuxTun::Read(std::span<std::uint8_t> buf) {
  const std::span<std::uint8_t> one[] = {buf};
  std::size_t size = 0;
  auto n = ReadBatch(one, std::span(&size, 1));
  if (!n) return Fail(n.error());
  return size;
}

Result<std::size_t> LinuxTun::ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                        std::span<std::size_t> sizes) {
  const std::size_t room = std::min(bufs.size(), sizes.size());
  if (room == 0) return std::size_t{0};
  // readMu_ serializes readers, since frame_ and the splitter's position carry over between calls;
  // fdMu_ is taken shared so Close cannot release fd_ while this call reads or polls.
  std::lock_guard readLock(readMu_);
  std::shared_lock lock(fdMu_);
  std::size_t got = 0;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return Fail(dial::ErrNetClosed());
    // A frame that cannot be cut is dropped, as a bad packet would be.
    while (got < room && split_.Pending()) {
      // A failed or empty Next moves on to the next buffer slot; a too-small buffer makes Next
      // clear its count, so this loop cannot spin on it.
      if (auto n = split_.Next(bufs[got]); n && *n > 0) sizes[got++] = *n;
    }
    if (got > 0) return got;
    // A busy adapter has the next frame waiting: one system call per frame.
    const ssize_t n = ::read(fd_, frame_.data(), frame_.size());
    if (n >= 0) {
      (void)split_.Reset(std::span<const std::uint8_t>(frame_.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno(errno));
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Waits with no timeout until the adapter has data or Close writes the eventfd; the loop then
    // checks closed_ again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno(errno));
  }
}

namespace {

Status WriteFrame(int fd, std::span<const iovec> pieces) {
  for (;;) {
    if (::writev(fd, pieces.data(), static_cast<int>(pieces.size())) >= 0) return Ok();
    if (errno != EINTR) return Fail(Error::FromErrno(errno));
  }
}

}  // namespace

Status LinuxTun::Write(std::span<const std::uint8_t> packet) {
  const std::span<const std::uint8_t> one[] = {packet};
  return WriteBatch(one);
}

Status LinuxTun::WriteBatch(std::span<const std::span<const std::uint8_t>> packets) {
  // writeMu_ keeps merge_ to one call at a time, since its pieces point into its own header
  // buffers until the next Take.
  std::lock_guard writeLock(writeMu_);
  std::shared_lock lock(fdMu_);
  if (closed_.load(std::memory_order_acquire)) return Fail(dial::ErrNetClosed());
  Status first = Ok();
  while (!packets.empty()) {
    const std::size_t n = merge_.Take(packets);
    // Only the first error is kept; later runs are still written, and the call reports that first
    // failure.
    if (auto s = WriteFrame(fd_, merge_.Pieces()); !s && first) first = std::move(s);
    packets = packets.subspan(n);
  }
  return first;
}

Result<std::string> LinuxTun::Name() const {
  std::shared_lock lock(fdMu_);
  if (closed_.load(std::memory_order_acquire)) return Fail(dial::ErrNetClosed());
  ifreq ifr{};
  if (::ioctl(fd_, TUNGETIFF, &ifr) != 0) return FailWrap("TUNGETIFF", Error::FromErrno(errno));
  return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
}

int LinuxTun::IfIndex() const {
  auto name = Name();
  // Name fails once closed_ is set, giving 0; if_nametoindex also yields 0 for a name it does not
  // know.
  if (!name) return 0;
  return static_cast<int>(::if_nametoindex(name->c_str()));
}

void LinuxTun::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // The wake-up stays readable, so every present and later waiter returns.
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // The eventfd is written before this lock is taken: a reader waiting in poll holds fdMu_ shared,
  // and without the wake-up the exclusive lock would wait for it forever.
  std::unique_lock lock(fdMu_);
  // The last descriptor of a non-persistent adapter takes the adapter away.
  ::close(fd_);
  fd_ = -1;
}

Status ensureTunDriverAt(const std::string& path, const std::string& env,
                         const log::Logger* logger) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return FailWrap(path + " not found at " + text::Quote(path), Error::FromErrno(errno));
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return FailWrap("load " + path + " " + text::Quote(path), Error::FromErrno(errno));
  ::close(fd);
  if (logger != nullptr) logger->Debug(path + " loaded", {{"path", path}, {"env", env}});
  return Ok();
}

Status ensureTunDriver(const std::string& env, const log::Logger* logger) {
  return ensureTunDriverAt(kTunDevicePath, env, logger);
}

Status EnsureTunDriver(const std::string& env, const log::Logger* logger) {
  return ensureTunDriver(env, logger);
}

}  // namespace caldrix::trusted
