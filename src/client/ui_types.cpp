/*
 * Turns the window's info, capability and settings structs into JSON for the page, and decodes a
 * settings document back. An empty portal list is left out of the JSON, and a missing or null
 * member decodes to its default, so the two directions agree.
 */
#include "client/ui_types.hpp"

#include <algorithm>

#include "requests/portal_origin.hpp"

namespace caldrix::client {

nlohmann::json ToJson(const AppInfo& info) {
  return {{"name", info.Name},
          {"version", info.Version},
          {"docs", info.Docs},
          {"logPath", info.LogPath},
          {"eula", info.Eula}};
}

nlohmann::json ToJson(const Capabilities& caps) {
  return {{"os", caps.OS},
          {"envType", caps.EnvType},
          {"nat", caps.Nat},
          {"natReason", caps.NatReason},
          {"sharedFolders", caps.SharedFolders},
          {"sharedFoldersFallback", caps.SharedFoldersFallback},
          {"sharedFoldersReason", caps.SharedFoldersReason},
          {"reduced", caps.Reduced}};
}

nlohmann::json ToJson(const Settings& settings) {
  nlohmann::json j = {{"theme", settings.Theme}};
  // Leaving it out is harmless, since DecodeSettings reads a missing member as an empty list.
  if (!settings.ApprovedPortals.empty()) j["approvedPortals"] = settings.ApprovedPortals;
  return j;
}

Result<Settings> DecodeSettings(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("settings must be a JSON object");
  Settings s;
  if (auto it = j.find("theme"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("settings: theme must be a string");
    s.Theme = it->get<std::string>();
  }
  if (auto it = j.find("approvedPortals"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("settings: approvedPortals must be an array");
    for (const auto& entry : *it) {
      if (!entry.is_string()) return Fail("settings: approvedPortals must hold strings");
      // An entry PortalOrigin rejects is skipped rather than failing the whole document.
      // Duplicates are compared in origin form, so of two entries that give the same origin only
      // the first is kept.
      auto origin = requests::PortalOrigin(entry.get<std::string>());
      if (origin && std::find(s.ApprovedPortals.begin(), s.ApprovedPortals.end(), *origin) ==
                        s.ApprovedPortals.end()) {
        s.ApprovedPortals.push_back(std::move(*origin));
      }
    }
    // Erases from the front, keeping the last kMaxRememberedPortals accepted. For example, 70
    // distinct origins keep entries 7 through 70.
    if (s.ApprovedPortals.size() > kMaxRememberedPortals) {
      s.ApprovedPortals.erase(s.ApprovedPortals.begin(),
                              s.ApprovedPortals.end() - static_cast<std::ptrdiff_t>(kMaxRememberedPortals));
    }
  }
  return s;
}

}  // namespace caldrix::client
