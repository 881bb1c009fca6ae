#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/error.hpp"

namespace caldrix::client {

// What the About view shows.
struct AppInfo {
  std::string Name;
  std::string Version;
  std::string Docs;
  std::string LogPath;
  std::string Eula;
};

// What the window may offer on this machine.
struct Capabilities {
  std::string OS;
  std::string EnvType;
  bool Nat = false;
  std::string NatReason;
  bool SharedFolders = true;
  bool SharedFoldersFallback = false;
  std::string SharedFoldersReason;
  bool Reduced = true;
};

// The persisted window settings.
struct Settings {
  std::string Theme;  // "caldrix", "caldrixDark" or empty (follow the system)
};

nlohmann::json ToJson(const AppInfo& info);
nlohmann::json ToJson(const Capabilities& caps);
nlohmann::json ToJson(const Settings& settings);
// Members other than "theme" are ignored; a non-string theme is an error.
Result<Settings> DecodeSettings(const nlohmann::json& j);

}  // namespace caldrix::client
