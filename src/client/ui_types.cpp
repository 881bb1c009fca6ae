#include "client/ui_types.hpp"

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

nlohmann::json ToJson(const Settings& settings) { return {{"theme", settings.Theme}}; }

Result<Settings> DecodeSettings(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("settings must be a JSON object");
  Settings s;
  if (auto it = j.find("theme"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("settings: theme must be a string");
    s.Theme = it->get<std::string>();
  }
  return s;
}

}  // namespace caldrix::client
