#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osmanager/system_info.hpp"
#include "core/error.hpp"

// The device inventory read from the files the kernel and the distribution
// keep. Every reader takes its paths so tests can feed it fixture files.
namespace caldrix::osmanager {

struct InventoryPaths {
  std::string root = "/";  // prefix of every file below
  std::string File(std::string_view rel) const;
};

std::map<std::string, std::string> ParseOsRelease(std::string_view text);
// "btime" of /proc/stat.
Result<std::time_t> ParseBootTime(std::string_view procStat);
// yyyymmddHHMMSS.000000+ooo in the zone `offsetSeconds` east of UTC.
std::string FormatCimDateTime(std::time_t t, long offsetSeconds);

struct Adapter {
  std::string name;
  std::vector<std::string> ips;
  std::string mac;
};
// Interfaces that are up, loopback excluded, with their addresses and MACs.
std::vector<Adapter> ListAdapters(const InventoryPaths& paths);
std::vector<osmanager::NetworkInterfaceInfo> NetworkEntries(const std::vector<Adapter>& adapters);
// The first adapter's MAC that is set, without colons; "nomac" when none.
std::string FirstActiveMAC(const std::vector<Adapter>& adapters);
// product_uuid, then machine-id, then host "-" MAC.
std::string MachineIdentifier(const InventoryPaths& paths, const std::string& hostname,
                              const std::vector<Adapter>& adapters);

struct DomainInfo {
  std::string domain;
  bool partOfDomain = false;
};
// A Kerberos default realm means membership; else the DNS search domain.
DomainInfo ReadDomain(const InventoryPaths& paths);

using AdapterSource = std::vector<Adapter> (*)(const InventoryPaths&);
Result<osmanager::CommonSystemInfo> ExtractCommonSystemInfo(const InventoryPaths& paths,
                                                         AdapterSource adapters = ListAdapters);

struct ServiceState {
  std::string name, state, status;
};
struct AntivirusProduct {
  std::string displayName, instanceGuid;
  unsigned productState = 0;
  std::string pathToSignedProductExe, pathToSignedReportingExe, timestamp;
};
// The OS-specific part; a list never filled stays unset (null in JSON).
struct LinuxSpecificInfo {
  std::optional<std::vector<std::string>> hotFixList;
  std::optional<std::vector<ServiceState>> services;
  std::optional<std::vector<AntivirusProduct>> antivirus;
  std::optional<std::vector<std::string>> installedPrograms;
};

// Installed package names from dpkg's status file, in file order.
std::vector<std::string> ParseDpkgStatus(std::string_view text);
// Known antivirus daemons among the running processes.
std::vector<AntivirusProduct> FindAntivirus(const InventoryPaths& paths);
Result<std::vector<ServiceState>> UnitStates(const InventoryPaths& paths);
Result<LinuxSpecificInfo> ExtractOsSpecificInfo(const InventoryPaths& paths);

}  // namespace caldrix::osmanager
