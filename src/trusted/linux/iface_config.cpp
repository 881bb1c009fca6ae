/*
 * Parses address prefixes and drives the configuration of a Linux TUN adapter. configureInterface
 * checks that the device is a LinuxTun, takes its interface index, builds a netlink configurator
 * with the optional user routing, and passes them to configureInterfaceWith. That function parses
 * the assigned address and every allowed network before any kernel call, then repeats
 * configuration attempts. Only not-found errors, meaning the adapter is not visible yet, are
 * retried after a pause. Any other error, or a failure on the last permitted attempt, is returned
 * as is. The configurator and the pause are parameters, so a caller can supply its own.
 */
#include "trusted/linux/iface_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <typeinfo>

#include "core/text.hpp"
#include "trusted/linux/linux_tun.hpp"

namespace caldrix::trusted {

using namespace std::chrono_literals;

namespace {

constexpr int kMaxAttempts = 20;
constexpr auto kRetryPause = 250ms;

// What stands for Windows' ERROR_NOT_FOUND: the adapter (or an object on
// it) is not there yet.
bool IsNotFound(const Error& err) {
  return Is(err, std::errc::no_such_device) || Is(err, std::errc::no_such_file_or_directory);
}

}  // namespace

IpPrefix IpPrefix::Masked() const {
  IpPrefix out = *this;
  for (std::size_t i = 0; i < out.addr.size(); ++i) {
    // keep is the number of prefix bits that fall in byte i. With bits=20, bytes 0 and 1 keep 8,
    // byte 2 keeps 4 and later bytes keep 0. 0xff00 >> keep leaves keep leading ones in the low
    // byte: keep=4 gives 0x0ff0, and the cast keeps 0xf0. For IPv4 every byte from 4 on gets keep
    // 0 and is cleared.
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    out.addr[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
  return out;
}

std::string IpPrefix::AddrString() const {
  // INET6_ADDRSTRLEN fits the longest text of either family; inet_ntop reads 4 or 16 bytes of addr
  // according to the family passed.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(IsV4() ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  return buf;
}

std::string IpPrefix::String() const { return AddrString() + "/" + std::to_string(bits); }

Result<IpPrefix> ParseIpPrefix(std::string_view text) {
  // The prefix length is required: a bare address without a slash is refused.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return Fail("no '/'");
  const std::string host(text.substr(0, slash));
  const std::string_view bitsText = text.substr(slash + 1);
  IpPrefix p;
  // IPv4 is tried first. Text holding a '%' zone suffix is refused before the IPv6 parse, because
  // the struct has no place to keep a zone.
  if (::inet_pton(AF_INET, host.c_str(), p.addr.data()) == 1) {
    p.family = 4;
  } else if (host.find('%') == std::string::npos &&
             ::inet_pton(AF_INET6, host.c_str(), p.addr.data()) == 1) {
    p.family = 6;
  } else {
    return Fail("ParseAddr(" + text::Quote(host) + "): not an IP address");
  }
  const int maxBits = p.IsV4() ? 32 : 128;
  const auto* end = bitsText.data() + bitsText.size();
  // from_chars reads a leading minus, which the range check then rejects. "/08" fails on the
  // leading zero, "/0" passes because its size is 1, and "/33" on an IPv4 address fails the range.
  const auto r = std::from_chars(bitsText.data(), end, p.bits);
  // Digits only: no sign, no leading zero, no trailing text.
  if (bitsText.empty() || r.ec != std::errc() || r.ptr != end || bitsText.front() == '+' ||
      (bitsText.size() > 1 && bitsText.front() == '0') || p.bits < 0 || p.bits > maxBits) {
    return Fail("bad bits after slash: " + text::Quote(bitsText));
  }
  return p;
}

Status configureInterfaceWith(InterfaceConfigurator& configurator, const PauseFunc& pause,
                              int ifIndex, const std::string& assignedIP,
                              const std::vector<std::string>& allowedIPs,
                              const log::Logger& logger) {
  logger.Debug("configuring TUN adapter", {{"ifindex", ifIndex},
                                           {"assignedIP", assignedIP},
                                           {"allowedIPs", log::StringList(allowedIPs)}});
  // The assigned address keeps its host bits because it becomes the adapter's own address; only
  // the allowed networks below are masked.
  auto assigned = ParseIpPrefix(assignedIP);
  if (!assigned) return FailWrap("parse addr " + text::Quote(assignedIP), assigned.error());
  std::vector<RouteRecord> routes;
  routes.reserve(allowedIPs.size());
  for (const auto& cidr : allowedIPs) {
    auto p = ParseIpPrefix(cidr);
    if (!p) return FailWrap("parse cidr " + text::Quote(cidr), p.error());
    RouteRecord r{p->Masked(), p->IsV4() ? "0.0.0.0" : "::", 0};
    logger.Debug("route prepared",
                 {{"destination", r.destination.String()}, {"nextHop", r.nextHop}});
    routes.push_back(std::move(r));
  }
  // Attempt numbers start at 0 and go to the configurator. With 20 attempts the loop makes at most
  // 20 calls and at most 19 pauses of 250ms, which is 4.75 s of waiting.
  for (int k = 0;; ++k) {
    auto st = configurator.applyInterfaceConfig(ifIndex, *assigned, routes, logger, k);
    if (st) {
      logger.Info("adapter configured", {{"attempts", k + 1}});
      return Ok();
    }
    // A not-found error on the last permitted attempt is not retried and falls through to the
    // error path.
    if (IsNotFound(st.error()) && k < kMaxAttempts - 1) {
      logger.Warn("transient ERROR_NOT_FOUND, retrying",
                  {{"attempt", k + 1}, {"error", st.error()}});
      pause(kRetryPause);
      continue;
    }
    logger.Error("configuration failed", {{"attempt", k + 1}, {"error", st.error()}});
    return st;
  }
}

Status configureInterface(wg::TunDevice& dev, const std::string& name,
                          const std::string& assignedIP,
                          const std::vector<std::string>& allowedIPs, const log::Logger* logger,
                          const std::optional<UserRouting>& routing) {
  // A null logger pointer falls back to a default-constructed logger.
  const log::Logger base = logger != nullptr ? *logger : log::Logger();
  const log::Logger ifaceLog = base.With({{"comp", "iface_linux"}, {"iface", name}});
  // Only LinuxTun exposes the interface index. Any other TunDevice is refused, and the message
  // carries its runtime type name.
  auto* tun = dynamic_cast<LinuxTun*>(&dev);
  if (tun == nullptr) {
    return Fail(std::string("configure interface: expected a Linux TUN device (trusted::LinuxTun), got ") +
                typeid(dev).name());
  }
  const int ifIndex = tun->IfIndex();
  // A new configurator is built for each call. The pause really sleeps the calling thread.
  auto netlink = NewNetlinkConfigurator(routing);
  const PauseFunc sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return configureInterfaceWith(*netlink, sleep, ifIndex, assignedIP, allowedIPs, ifaceLog);
}

}  // namespace caldrix::trusted
