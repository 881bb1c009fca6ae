#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "trusted/vpn_session.hpp"
#include "wg/tun.hpp"

namespace caldrix::trusted {

// An address with a prefix length, IPv4 or IPv6.
struct IpPrefix {
  int family = 0;  // 4 or 6
  std::array<std::uint8_t, 16> addr{};
  int bits = 0;

  std::size_t Size() const { return family == 4 ? 4 : 16; }
  bool IsV4() const { return family == 4; }
  // The same prefix with every host bit cleared (10.1.2.3/16 -> 10.1.0.0/16).
  IpPrefix Masked() const;
  std::string AddrString() const;
  std::string String() const;  // "10.1.0.0/16"
};

// Parses "addr/bits"; the error says what is wrong, without the input.
Result<IpPrefix> ParseIpPrefix(std::string_view text);

// One route of an allowed network: on the adapter, no gateway, metric 0.
struct RouteRecord {
  IpPrefix destination;  // host bits cleared
  std::string nextHop;   // "0.0.0.0" or "::": the unspecified address
  int metric = 0;
};

// One configuration attempt on the adapter `ifIndex`: MTU, the assigned
// address as its only one, the routes. Attempts are numbered from 0.
class InterfaceConfigurator {
 public:
  virtual ~InterfaceConfigurator() = default;
  virtual Status applyInterfaceConfig(int ifIndex, const IpPrefix& assigned,
                                      const std::vector<RouteRecord>& routes,
                                      const log::Logger& logger, int attempt) = 0;
};

// The real one: rtnetlink through libnl-route-3. Without `routing` the
// routes go into the main table; with it, the address implies no route of
// its own in the main table: its network and the routes go into the user's
// table, and the user's rules (replacing any left for that table) lead there.
// A route that already exists counts as installed when it is on this adapter
// (the one its address implies); on any other adapter it is an error.
std::unique_ptr<InterfaceConfigurator> NewNetlinkConfigurator(
    std::optional<UserRouting> routing = std::nullopt);

// The agent's tables for its slots, and the priority of the rules that lead
// there: before the main table, after the local one.
inline constexpr std::uint32_t kUserTableBase = 0xCA1D0;
inline constexpr std::uint32_t kUserRulePriority = 5210;
inline std::uint32_t UserTableForSlot(int slot) { return kUserTableBase + static_cast<std::uint32_t>(slot); }

// Removes every rule of ours that leads to `table`, both families; having
// none is no failure. The table's routes go with the adapter they name.
Status RemoveUserRules(std::uint32_t table);

using PauseFunc = std::function<void(std::chrono::milliseconds)>;

// Parses the address and networks, then runs attempts until one succeeds:
// "not found" answers (the adapter not visible yet) are retried up to 20
// attempts with `pause(250ms)` between them; anything else ends at once.
Status configureInterfaceWith(InterfaceConfigurator& configurator, const PauseFunc& pause,
                              int ifIndex, const std::string& assignedIP,
                              const std::vector<std::string>& allowedIPs,
                              const log::Logger& logger);

// The adapter `dev` (named `name`) gets `assignedIP` and one route per
// allowed network, through netlink.
Status configureInterface(wg::TunDevice& dev, const std::string& name,
                          const std::string& assignedIP,
                          const std::vector<std::string>& allowedIPs, const log::Logger* logger,
                          const std::optional<UserRouting>& routing = std::nullopt);

}  // namespace caldrix::trusted
