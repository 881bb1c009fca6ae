#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace caldrix::osmanager {

struct NetworkInterfaceInfo {
  std::string IP;
  std::string Description;
  bool operator==(const NetworkInterfaceInfo&) const = default;
};

// The common part of the device inventory; keys are snake case on the wire.
struct CommonSystemInfo {
  std::string OSName;
  std::string OSVersion;
  std::string OSBuild;
  std::string OSArch;
  std::string OSLastBoot;
  std::string OSUUUID;
  std::string Username;
  std::string Domain;
  bool PartOfDomain = false;
  std::vector<NetworkInterfaceInfo> Network;

  // Indented JSON, two spaces per level.
  Result<std::string> ToJSON() const;
  Status FromJSON(std::string_view text);
  // True when the operating-system fields are all empty.
  bool IsEmpty() const;
  void Print(std::ostream& out) const;
  void Print() const;

  bool operator==(const CommonSystemInfo&) const = default;
};

}  // namespace caldrix::osmanager
