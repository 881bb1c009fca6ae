#pragma once

#include <string>

#include "client/ui_types.hpp"
#include "core/error.hpp"

namespace caldrix::client {

// settings.json in the per-user configuration folder (common::AppConfigDir).
Result<std::string> SettingsFilePath();

// Writes the settings next to `path` and renames them over it, so a reader
// sees either the old or the new complete file. Errors carry the "settings:"
// prefix the window shows.
Status WriteSettingsFile(const std::string& path, const Settings& settings);

}  // namespace caldrix::client
