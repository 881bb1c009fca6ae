#pragma once

#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>
#include <vector>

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

// At most this many portals the user allowed are remembered; the oldest go.
inline constexpr std::size_t kMaxRememberedPortals = 64;

// The persisted window settings.
struct Settings {
  std::string Theme;  // "caldrix", "caldrixDark" or empty (follow the system)
  // Origins the user allowed in the window, oldest first. Only the client
  // adds to them: a save from the page keeps them as they are.
  std::vector<std::string> ApprovedPortals = {};
};

nlohmann::json ToJson(const AppInfo& info);
nlohmann::json ToJson(const Capabilities& caps);
nlohmann::json ToJson(const Settings& settings);
// Members other than "theme" and "approvedPortals" are ignored; a non-string
// theme, or approvedPortals not an array of strings, is an error. Entries that
// name no https origin are dropped, the rest kept in origin form, the newest
// kMaxRememberedPortals of them.
Result<Settings> DecodeSettings(const nlohmann::json& j);

}  // namespace caldrix::client
