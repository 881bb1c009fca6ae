/*
 * Implements the test tunnel and the starter that builds it. The constructor starts a watcher
 * thread that sleeps until the session's expiry, or 300 ms for "die.test", and then closes with a
 * reason. Close, the destructor and the watcher all go through closeWithReason. Inside once_.Do,
 * that method stores the reason, closes the adapter descriptor, removes the user rules and closes
 * done_. Link state, observers and the traffic override share mu_. The starter refuses "fail.test"
 * before touching any adapter, opens a TUN adapter when asked, and for "route.test" configures it
 * through netlink.
 */
#include "support/fake_trusted_tunnel.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "trusted/linux/iface_config.hpp"

namespace caldrix::testing {

using namespace std::chrono;

FakeTrustedTunnel::FakeTrustedTunnel(const trusted::VPNSession& s, int tunFd)
    : ifName_(s.InterfaceName.empty() ? "CaldrixTun0" : s.InterfaceName),
      tunFd_(tunFd),
      routing_(s.Routing),
      started_(system_clock::now()) {
  const bool dies = s.ServerAddr.starts_with("die.test:");
  // For example, a session expiring an hour from now keeps the watcher asleep for that hour, while
  // "die.test:…" wakes it 300 ms after started_.
  const auto until = dies ? started_ + milliseconds(300) : s.ExpiresAt;
  watcher_ = std::thread([this, until, dies] {
    // A true result means stop_ was closed by the destructor, so the watcher leaves without
    // recording any reason of its own.
    if (stop_.WaitFor(until - system_clock::now())) return;
    if (dies) closeWithReason(std::string(trusted::kReasonTransportError),
                              Error::New("read: connection reset by peer"));
    else closeWithReason(std::string(trusted::kReasonExpired), std::nullopt);
  });
}

FakeTrustedTunnel::~FakeTrustedTunnel() {
  // stop_ is closed and the thread joined before the final close, so the watcher never runs
  // against a tunnel being destroyed.
  stop_.Close();
  watcher_.join();
  closeWithReason(std::string(trusted::kReasonClientRequest), std::nullopt);
}

void FakeTrustedTunnel::Close() { closeWithReason(std::string(trusted::kReasonClientRequest), std::nullopt); }

std::pair<std::string, std::optional<Error>> FakeTrustedTunnel::CloseReason() const {
  std::lock_guard lock(mu_);
  return {reason_, err_};
}

Result<std::string> FakeTrustedTunnel::IpcGet() const {
  // The handshake time is the start time in whole seconds since the epoch, beside a public key of
  // 64 '0' characters.
  const auto secs = duration_cast<seconds>(started_.time_since_epoch()).count();
  return "public_key=" + std::string(64, '0') + "\nrx_bytes=1000\ntx_bytes=2000\nlast_handshake_time_sec=" +
         std::to_string(secs) + "\nlast_handshake_time_nsec=0\n";
}

std::optional<trusted::UapiCounters> FakeTrustedTunnel::Traffic() const {
  {
    std::lock_guard lock(mu_);
    // traffic_ is set but may hold an empty inner value. That value is returned as it is, so a
    // test can make the counters absent, not just different.
    if (traffic_) return *traffic_;
  }
  // Only when SetTraffic was never called does this fall back to the base class, which works from
  // IpcGet's text.
  return trusted::Tunnel::Traffic();
}

trusted::LinkStatus FakeTrustedTunnel::Link() const {
  std::lock_guard lock(mu_);
  return link_;
}

void FakeTrustedTunnel::WatchLink(trusted::LinkObserver observer) {
  std::lock_guard lock(mu_);
  observers_.push_back(std::move(observer));
}

void FakeTrustedTunnel::SetLink(const trusted::LinkStatus& link) {
  // Observers are copied and then called outside the lock, on the caller's thread, so an observer
  // may call Link or WatchLink.
  std::vector<trusted::LinkObserver> observers;
  {
    std::lock_guard lock(mu_);
    link_ = link;
    observers = observers_;
  }
  for (const auto& observer : observers) observer(link);
}

void FakeTrustedTunnel::SetTraffic(std::optional<trusted::UapiCounters> traffic) {
  std::lock_guard lock(mu_);
  traffic_ = std::move(traffic);
}

void FakeTrustedTunnel::closeWithReason(std::string reason, std::optional<Error> err) {
  once_.Do([&] {
    {
      std::lock_guard lock(mu_);
      reason_ = std::move(reason);
      err_ = std::move(err);
    }
    // Closing the descriptor removes the adapter, as a real tunnel's end
    // does, and the user's rules go with it.
    if (tunFd_ >= 0) ::close(tunFd_);
    // The adapter goes first and the rules follow. done_ is closed last, so anyone woken by it
    // sees both already gone.
    if (routing_) (void)trusted::RemoveUserRules(routing_->table);
    done_.Close();
  });
}

namespace {

Result<int> OpenTun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  ifreq ifr{};
  // IFF_NO_PI gives packets without the extra packet-information header.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // ifr was zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays terminated even when
  // too long.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // errno is saved before close, which could overwrite it.
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err));
  }
  return fd;
}

// Up, with the session's address and routes, through the real netlink
// configuration (routes need an adapter that is up).
Status Configure(const std::string& name, const trusted::VPNSession& s) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_UP;
  const bool up = sock >= 0 && ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
  // Captured before close for the same reason; it is only used when the adapter did not come up.
  const int err = errno;
  if (sock >= 0) ::close(sock);
  if (!up) return FailWrap("adapter up", Error::FromErrno(err));
  auto netlink = trusted::NewNetlinkConfigurator(s.Routing);
  // The wait callback does nothing, so the configurator never pauses here.
  return trusted::configureInterfaceWith(*netlink, [](std::chrono::milliseconds) {},
                                     static_cast<int>(::if_nametoindex(name.c_str())), s.AssignedIP, s.AllowedIPs,
                                     log::Logger());
}

}  // namespace

trusted::TrustedTunnelStarter FakeTrustedTunnelStarter(bool createAdapter) {
  return [createAdapter](const trusted::VPNSession& s) -> Result<std::shared_ptr<trusted::Tunnel>> {
    // Fails before any adapter exists, so there is nothing to clean up.
    if (s.ServerAddr.starts_with("fail.test:"))
      return Fail(Error::WithCause("trusted: dial downstream: connection refused", trusted::DialFailed()));
    int fd = -1;
    if (createAdapter) {
      auto tun = OpenTun(s.InterfaceName.empty() ? "CaldrixTun0" : s.InterfaceName);
      if (!tun) return FailWrap("trusted: create adapter", tun.error());
      fd = *tun;
      if (s.ServerAddr.starts_with("route.test:")) {
        if (auto st = Configure(s.InterfaceName, s); !st) {
          ::close(fd);
          // Configuration may have added rules before failing, so they are removed along with the
          // descriptor.
          if (s.Routing) (void)trusted::RemoveUserRules(s.Routing->table);
          return FailWrap("trusted: configure interface", st.error());
        }
      }
    }
    // fd stays -1 when no adapter was asked for; the tunnel then has no descriptor to close.
    return std::make_shared<FakeTrustedTunnel>(s, fd);
  };
}

}  // namespace caldrix::testing
