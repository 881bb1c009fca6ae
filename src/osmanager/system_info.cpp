/*
 * Converts the common inventory record to and from indented JSON with snake-case keys, and prints
 * it as a labelled table. ToJSON writes the fields in a fixed order, with the network list as an
 * array of ip/description objects, or null when there are none. FromJSON parses into a copy
 * through a JsonReader and decodes each list element with DecodeNetwork. It replaces the record
 * only when the reader's Finish succeeds. Print writes every field except the network list.
 */
#include "osmanager/system_info.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include "records/json_reader.hpp"

namespace caldrix::osmanager {
namespace {

// Element decoder for the "network" list in FromJSON. A failure in any element is reported through
// Finish.
Result<NetworkInterfaceInfo> DecodeNetwork(const nlohmann::json& j) {
  NetworkInterfaceInfo n;
  records::JsonReader r(j, "NetworkInterfaceInfo");
  r.String("ip", n.IP);
  r.String("description", n.Description);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return n;
}

}  // namespace

Result<std::string> CommonSystemInfo::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["os_name"] = OSName;
  j["os_version"] = OSVersion;
  j["os_build"] = OSBuild;
  j["os_arch"] = OSArch;
  j["os_last_boot"] = OSLastBoot;
  j["os_uuid"] = OSUUUID;
  j["username"] = Username;
  j["domain"] = Domain;
  j["part_of_domain"] = PartOfDomain;
  // A machine without adapters has no list at all: null, not [].
  nlohmann::ordered_json net = nullptr;
  // Calling push_back on a null value turns it into an array, so one adapter gives a one-element
  // array and none leaves null.
  for (const auto& n : Network) net.push_back({{"ip", n.IP}, {"description", n.Description}});
  j["network"] = std::move(net);
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 cannot be written as JSON.
    return Fail(std::string("json: ") + e.what());
  }
}

Status CommonSystemInfo::FromJSON(std::string_view textIn) {
  nlohmann::json j = nlohmann::json::parse(textIn, nullptr, false);
  if (j.is_discarded()) return Fail("json: invalid JSON text");
  // Decoding goes into a copy, so a failed read leaves *this unchanged.
  CommonSystemInfo info = *this;
  records::JsonReader r(j, "CommonSystemInfo");
  r.String("os_name", info.OSName);
  r.String("os_version", info.OSVersion);
  r.String("os_build", info.OSBuild);
  r.String("os_arch", info.OSArch);
  r.String("os_last_boot", info.OSLastBoot);
  r.String("os_uuid", info.OSUUUID);
  r.String("username", info.Username);
  r.String("domain", info.Domain);
  r.Bool("part_of_domain", info.PartOfDomain);
  r.List<NetworkInterfaceInfo>("network", info.Network, DecodeNetwork);
  if (auto st = r.Finish(); !st) return st;
  *this = std::move(info);
  return Ok();
}

// Username, Domain, PartOfDomain and Network are ignored, so a record holding only a user name
// still counts as empty.
bool CommonSystemInfo::IsEmpty() const {
  return OSName.empty() && OSVersion.empty() && OSBuild.empty() && OSArch.empty() &&
         OSLastBoot.empty() && OSUUUID.empty();
}

void CommonSystemInfo::Print(std::ostream& out) const {
  out << "=== System Information ===\n"
      << "OS Name       : " << OSName << "\n"
      << "OS Version    : " << OSVersion << "\n"
      << "OS Build      : " << OSBuild << "\n"
      << "Architecture  : " << OSArch << "\n"
      << "Last Boot     : " << OSLastBoot << "\n"
      << "OS UUID       : " << OSUUUID << "\n"
      << "Username      : " << Username << "\n"
      << "Domain        : " << Domain << "\n"
      << "Part of Domain: " << (PartOfDomain ? "true" : "false") << "\n"
      << "===============================\n";
}

// Prints to standard output.
void CommonSystemInfo::Print() const { Print(std::cout); }

}  // namespace caldrix::osmanager
