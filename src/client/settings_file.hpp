#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "client/ui_types.hpp"
#include "core/error.hpp"

namespace caldrix::client {

// settings.json in the per-user configuration folder (portal::AppConfigDir).
Result<std::string> SettingsFilePath();

// Writes the settings next to `path` and renames them over it, so a reader
// sees either the old or the new complete file. Errors carry the "settings:"
// prefix the window shows.
Status WriteSettingsFile(const std::string& path, const Settings& settings);

// No settings file the client writes comes near this; a bigger one is broken.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// The settings file's text, never read through a symbolic link; nullopt when
// there is no file. At most kMaxSettingsBytes + 1 bytes are read, so a
// longer file shows as longer than the limit.
Result<std::optional<std::string>> ReadSettingsFile(const std::string& path);

// Moves a settings file that cannot be used aside to
// "<path>.broken-<UTC time>", readable by the user alone, so that it stays
// for inspection and a later save does not overwrite it. Returns its new path.
Result<std::string> KeepBrokenSettings(const std::string& path,
                                       std::chrono::system_clock::time_point now);

}  // namespace caldrix::client
