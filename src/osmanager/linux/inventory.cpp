/*
 * Reads the device inventory from kernel and distribution files, resolving each file through
 * InventoryPaths so that another root can be used. ExtractCommonSystemInfo combines os-release,
 * the boot time from proc/stat, uname, the hostname, the adapter list and the domain files into
 * CommonSystemInfo. It fails only when os-release or proc/stat cannot be read or carries no boot
 * time. ExtractOsSpecificInfo gathers systemd unit states through systemctl, antivirus daemons
 * matched by process name, and dpkg's installed packages. The text parsers take strings rather
 * than paths.
 */
#include "osmanager/linux/inventory.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "core/command.hpp"

namespace caldrix::osmanager {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string firstLine(const std::string& path) {
  const auto t = readFile(path);
  if (!t) return {};
  // Only the first line, trimmed; a missing file and an empty file both give "".
  return std::string(text::TrimSpace(t->substr(0, t->find('\n'))));
}

std::string unquote(std::string_view v) {
  // Matching outer quotes of one kind are stripped once, then each backslash makes the next
  // character literal: 'it\'s' gives it's. A lone trailing backslash is kept.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// Environment variables come first, then the password entry of the effective uid; the result is
// empty when none yields a name.
std::string sessionUser() {
  for (const char* name : {"USER", "LOGNAME"})
    if (const char* v = std::getenv(name); v && *v) return v;
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return pw->pw_name;
  return {};
}

}  // namespace

std::string InventoryPaths::File(std::string_view rel) const {
  // relative_path drops a leading "/", so File("/etc/x") and File("etc/x") both land below root
  // instead of replacing it.
  return (fs::path(root) / fs::path(rel).relative_path()).string();
}

std::map<std::string, std::string> ParseOsRelease(std::string_view textIn) {
  std::map<std::string, std::string> out;
  for (const std::string& raw : text::Split(textIn, '\n')) {
    const std::string_view line = text::TrimSpace(raw);
    // Blank lines, comment lines and lines without "=" are skipped; a key seen twice keeps its
    // last value.
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(line.substr(0, eq))] = unquote(line.substr(eq + 1));
  }
  return out;
}

Result<std::time_t> ParseBootTime(std::string_view procStat) {
  for (const std::string& line : text::Split(procStat, '\n')) {
    if (!line.starts_with("btime ")) continue;
    try {
      // "btime 12345" gives 12345. A value stoll cannot read stops the search, and the function
      // then fails.
      return static_cast<std::time_t>(std::stoll(line.substr(6)));
    } catch (const std::exception&) {
      break;
    }
  }
  return Fail("no boot time in /proc/stat");
}

std::string FormatCimDateTime(std::time_t t, long offsetSeconds) {
  // Shifting t by the offset and formatting it as UTC yields local wall time. An offset of 3600
  // ends in "+060" and -18000 ends in "-300", counting minutes.
  const std::time_t local = t + offsetSeconds;
  std::tm tm{};
  gmtime_r(&local, &tm);
  const long minutes = offsetSeconds / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.000000%c%03ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                minutes < 0 ? '-' : '+', minutes < 0 ? -minutes : minutes);
  return buf;
}

std::vector<Adapter> ListAdapters(const InventoryPaths& paths) {
  std::vector<Adapter> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // Finds or appends the adapter by name, so an interface reported once per address family
  // collects all its addresses in one entry. The returned reference is used before the next call,
  // since push_back can move the vector.
  const auto entry = [&out](const std::string& name) -> Adapter& {
    for (auto& a : out)
      if (a.name == name) return a;
    out.push_back({name, {}, {}});
    return out.back();
  };
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Down and loopback interfaces are skipped. An interface that is up but has no address still
    // gets an entry.
    if (!i->ifa_name || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    Adapter& a = entry(i->ifa_name);
    if (!i->ifa_addr) continue;
    // The buffer fits IPv6 text and so also IPv4; other address families add nothing.
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      a.ips.emplace_back(buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf,
                sizeof buf);
      a.ips.emplace_back(buf);
    }
  }
  freeifaddrs(list);
  for (auto& a : out) {
    // The MAC is read through the inventory root; a missing file gives an empty MAC.
    std::string mac = firstLine(paths.File("sys/class/net/" + a.name + "/address"));
    if (mac == "00:00:00:00:00:00") mac.clear();
    a.mac = text::ToLower(mac);
  }
  return out;
}

std::vector<osmanager::NetworkInterfaceInfo> NetworkEntries(const std::vector<Adapter>& adapters) {
  std::vector<osmanager::NetworkInterfaceInfo> out;
  // Each adapter becomes one entry carrying its addresses joined by commas and its name.
  for (const auto& a : adapters) out.push_back({text::Join(a.ips, ","), a.name});
  return out;
}

std::string FirstActiveMAC(const std::vector<Adapter>& adapters) {
  for (const auto& a : adapters) {
    if (a.mac.empty()) continue;
    std::string mac;
    // "aa:bb:cc:dd:ee:ff" becomes "aabbccddeeff"; adapters with no MAC are passed over.
    for (char c : a.mac)
      if (c != ':') mac.push_back(c);
    return mac;
  }
  return "nomac";
}

std::string MachineIdentifier(const InventoryPaths& paths, const std::string& hostname,
                              const std::vector<Adapter>& adapters) {
  if (auto id = firstLine(paths.File("sys/class/dmi/id/product_uuid")); !id.empty()) return id;
  if (auto id = firstLine(paths.File("etc/machine-id")); !id.empty()) return id;
  // With neither file present, host "box" plus MAC aa:bb:cc:dd:ee:ff gives "box-aabbccddeeff";
  // with no host and no MAC it gives "unknownhost-nomac".
  return (hostname.empty() ? "unknownhost" : hostname) + "-" + FirstActiveMAC(adapters);
}

DomainInfo ReadDomain(const InventoryPaths& paths) {
  if (const auto krb = readFile(paths.File("etc/krb5.conf"))) {
    for (const std::string& raw : text::Split(*krb, '\n')) {
      const std::string_view line = text::TrimSpace(raw);
      // Any trimmed line starting with default_realm counts, in any section. The first non-empty
      // value wins and marks the machine as part of a domain.
      if (!line.starts_with("default_realm")) continue;
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      if (auto realm = std::string(text::TrimSpace(line.substr(eq + 1))); !realm.empty())
        return {realm, true};
    }
  }
  if (const auto resolv = readFile(paths.File("etc/resolv.conf"))) {
    for (const std::string& raw : text::Split(*resolv, '\n')) {
      std::istringstream in(raw);
      std::string key, value;
      in >> key >> value;
      if ((key == "domain" || key == "search") && !value.empty()) return {value, false};
    }
  }
  return {};
}

Result<osmanager::CommonSystemInfo> ExtractCommonSystemInfo(const InventoryPaths& paths,
                                                         AdapterSource adapterSource) {
  osmanager::CommonSystemInfo info;
  const auto release = readFile(paths.File("etc/os-release"));
  if (!release) return Fail("no operating system info found");
  auto os = ParseOsRelease(*release);
  // PRETTY_NAME is preferred; a missing key reads as "" through operator[].
  info.OSName = os.contains("PRETTY_NAME") ? os["PRETTY_NAME"] : os["NAME"];
  info.OSVersion = os["VERSION_ID"];
  utsname u{};
  // A failed uname leaves build and arch empty rather than failing the whole read.
  if (uname(&u) == 0) {
    info.OSBuild = u.release;
    info.OSArch = u.machine;
  }
  const auto stat = readFile(paths.File("proc/stat"));
  if (!stat) return Fail("cannot read /proc/stat");
  auto boot = ParseBootTime(*stat);
  if (!boot) return Fail(boot.error());
  std::tm tm{};
  // The zone offset is taken at the boot instant itself, so a boot on the other side of a
  // daylight-saving change uses the offset that applied then.
  localtime_r(&*boot, &tm);
  info.OSLastBoot = FormatCimDateTime(*boot, tm.tm_gmtoff);

  // The same adapter list feeds the identifier's MAC fallback and the network entries.
  const std::vector<Adapter> adapters = adapterSource(paths);
  char host[256] = {};
  // One byte is held back so the string stays terminated even if the name is truncated; a failure
  // leaves the host empty.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  info.OSUUUID = MachineIdentifier(paths, host, adapters);

  info.Username = sessionUser();
  const DomainInfo d = ReadDomain(paths);
  info.Domain = d.domain;
  info.PartOfDomain = d.partOfDomain;
  info.Network = NetworkEntries(adapters);
  return info;
}

std::vector<std::string> ParseDpkgStatus(std::string_view textIn) {
  std::vector<std::string> out;
  std::string package;
  bool installed = false;
  // flush emits the current stanza's package only when its Status line said installed, then resets
  // both values for the next stanza.
  const auto flush = [&] {
    if (!package.empty() && installed) out.push_back(package);
    package.clear();
    installed = false;
  };
  for (const std::string& line : text::Split(textIn, '\n')) {
    if (text::TrimSpace(line).empty()) {
      flush();
    } else if (line.starts_with("Package:")) {
      package = std::string(text::TrimSpace(std::string_view(line).substr(8)));
    } else if (line.starts_with("Status:")) {
      // Only the exact status "install ok installed" counts; "deinstall ok config-files" does not.
      installed = text::TrimSpace(std::string_view(line).substr(7)) == "install ok installed";
    }
  }
  // The last stanza has no blank line after it when the text ends without one.
  flush();
  return out;
}

std::vector<AntivirusProduct> FindAntivirus(const InventoryPaths& paths) {
  static const std::map<std::string, std::string> kKnown = {
      {"clamd", "ClamAV"},           {"freshclam", "ClamAV updater"},
      {"falcon-sensor", "CrowdStrike Falcon"}, {"wdavdaemon", "Microsoft Defender for Endpoint"},
      {"savd", "Sophos Anti-Virus"}, {"esets_daemon", "ESET Endpoint Antivirus"},
      {"bdsecd", "Bitdefender"},     {"ds_agent", "Trend Micro Deep Security"}};
  std::vector<AntivirusProduct> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(paths.File("proc"), ec)) {
    const std::string pid = e.path().filename().string();
    // Only all-digit entries of proc are process folders.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // The name in comm must equal a table key exactly.
    const auto it = kKnown.find(firstLine((e.path() / "comm").string()));
    if (it == kKnown.end()) continue;
    AntivirusProduct p;
    p.displayName = it->second;
    // A failed read leaves the executable path empty instead of dropping the product.
    p.pathToSignedProductExe = fs::read_symlink(e.path() / "exe", ec).string();
    out.push_back(p);
  }
  return out;
}

Result<std::vector<ServiceState>> UnitStates(const InventoryPaths& paths) {
  static const std::vector<std::string> kUnits = {
      "unattended-upgrades", "apt-daily-upgrade.timer", "packagekit", "apparmor", "ufw",
      "firewalld", "nftables", "auditd", "clamav-daemon", "clamav-freshclam", "sssd",
      "systemd-timesyncd", "ssh", "cups"};
  std::vector<ServiceState> out;
  // Without a running systemd there are no units to report.
  std::error_code ec;
  if (!fs::exists(paths.File("run/systemd/system"), ec)) return out;
  std::vector<std::string> argv = {"systemctl", "show", "--property=Id,LoadState,ActiveState,SubState",
                                   "--"};
  // Names without a dot get ".service": "ssh" becomes ssh.service, while apt-daily-upgrade.timer
  // stays as it is.
  for (const auto& u : kUnits) argv.push_back(u.find('.') == std::string::npos ? u + ".service" : u);
  const process::CommandResult r = process::execCommandCombinedOutput(argv);
  // A failing systemctl makes ExtractOsSpecificInfo fail too.
  if (!r.status) return FailWrap("systemctl show", r.status.error());
  const std::string* output = &r.output;
  ServiceState cur;
  bool loaded = false;
  // systemctl show prints one block per unit, separated by blank lines. Only blocks with
  // LoadState=loaded are kept, so units that are not installed drop out.
  const auto flush = [&] {
    if (!cur.name.empty() && loaded) out.push_back(cur);
    cur = {};
    loaded = false;
  };
  for (const std::string& line : text::Split(*output, '\n')) {
    if (text::TrimSpace(line).empty()) flush();
    else if (line.starts_with("Id=")) cur.name = line.substr(3);
    else if (line.starts_with("LoadState=")) loaded = line.substr(10) == "loaded";
    else if (line.starts_with("ActiveState=")) cur.state = line.substr(12);
    else if (line.starts_with("SubState=")) cur.status = line.substr(9);
  }
  flush();
  return out;
}

Result<LinuxSpecificInfo> ExtractOsSpecificInfo(const InventoryPaths& paths) {
  LinuxSpecificInfo info;
  auto units = UnitStates(paths);
  // A unit-state failure discards the antivirus and package reads as well.
  if (!units) return Fail(units.error());
  info.services = std::move(*units);
  info.antivirus = FindAntivirus(paths);
  // A missing dpkg status file leaves installedPrograms unset; a file with no installed packages
  // sets an empty list.
  if (const auto status = readFile(paths.File("var/lib/dpkg/status")))
    info.installedPrograms = ParseDpkgStatus(*status);
  return info;
}

}  // namespace caldrix::osmanager
