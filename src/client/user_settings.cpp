/*
 * Keeps the user's settings behind mu_. Load fills them from the config file, Get returns a copy,
 * Save replaces everything but the approved portals, and RememberPortal appends an origin; each
 * change rewrites the whole file through persistLocked. The resolved file path is cached in path_
 * by Load or by the first write. The autostart calls do not touch the mutex and only report
 * through the logger.
 */
#include "client/user_settings.hpp"

#include <algorithm>

#include "autostart/autostart.hpp"
#include "client/settings_file.hpp"
#include "core/json_limits.hpp"

namespace caldrix::client {
namespace {

// Oversized text is refused before parsing. Invalid JSON comes back as a discarded document rather
// than a throw, and DecodeSettings does the checks on each field.
Result<Settings> DecodeSettingsText(const std::string& text) {
  if (text.size() > kMaxSettingsBytes) {
    return Fail("file larger than " + std::to_string(kMaxSettingsBytes) + " bytes");
  }
  const auto doc = ParseOrDiscarded(text);
  if (doc.is_discarded()) return Fail("invalid JSON");
  return DecodeSettings(doc);
}

}  // namespace

UserSettings::UserSettings(const log::Logger& logger, std::string appName)
    : logger_(logger), appName_(std::move(appName)) {}

void UserSettings::Load() {
  std::lock_guard lock(mu_);
  // On failure path_ stays empty, so persistLocked tries to resolve it again on the next write.
  auto path = SettingsFilePath();
  if (!path) {
    logger_.Warn("settings: cannot resolve user config dir", {{"error", path.error()}});
    return;
  }
  path_ = *path;
  auto text = ReadSettingsFile(path_);
  if (!text) {
    logger_.Warn("settings: read failed, using defaults", {{"error", text.error()}});
    return;
  }
  // An empty optional means no settings file exists yet. The defaults stand, and nothing is kept
  // aside.
  if (!*text) return;
  auto decoded = DecodeSettingsText(**text);
  if (!decoded) {
    // The broken file stays beside for inspection; a later save must not
    // overwrite it.
    auto kept = KeepBrokenSettings(path_, std::chrono::system_clock::now());
    if (kept) {
      logger_.Warn("settings: parse failed, using defaults",
                   {{"error", decoded.error()}, {"keptAs", *kept}});
    } else {
      logger_.Warn("settings: parse failed, using defaults", {{"error", decoded.error()}});
      logger_.Warn("settings: broken file could not be kept aside", {{"error", kept.error()}});
    }
    return;
  }
  // Only a fully decoded file replaces settings_. Every earlier return leaves the values it held
  // before Load.
  settings_ = *decoded;
}

Settings UserSettings::Get() {
  std::lock_guard lock(mu_);
  return settings_;
}

Status UserSettings::Save(const Settings& settings) {
  std::lock_guard lock(mu_);
  // The approved portals are the client's to change, never the page's.
  std::vector<std::string> approved = std::move(settings_.ApprovedPortals);
  settings_ = settings;
  settings_.ApprovedPortals = std::move(approved);
  return persistLocked();
}

// An exact string comparison against the stored entries.
bool UserSettings::IsPortalApproved(const std::string& origin) {
  std::lock_guard lock(mu_);
  const auto& known = settings_.ApprovedPortals;
  return std::find(known.begin(), known.end(), origin) != known.end();
}

void UserSettings::RememberPortal(const std::string& origin) {
  std::lock_guard lock(mu_);
  auto& known = settings_.ApprovedPortals;
  // An origin already known returns before any write, so repeating an approval never touches the
  // file.
  if (std::find(known.begin(), known.end(), origin) != known.end()) return;
  known.push_back(origin);
  // New origins are appended at the back, so erasing the front drops the oldest. With 64 stored, a
  // 65th origin pushes out the first.
  if (known.size() > kMaxRememberedPortals) known.erase(known.begin());
  // The new entry stays in memory even when the write fails, so the approval holds until the
  // process ends.
  if (auto st = persistLocked(); !st) {
    logger_.Warn("Portal approval not saved: it holds for this run only",
                 {{"origin", origin}, {"error", st.error()}});
  }
}

// The caller must hold mu_. A write failure is returned as it is, without logging here.
Status UserSettings::persistLocked() {
  if (path_.empty()) {
    auto path = SettingsFilePath();
    if (!path) return FailWrap("settings", path.error());
    path_ = *path;
  }
  if (auto st = WriteSettingsFile(path_, settings_); !st) return st;
  logger_.Info("settings saved", {{"path", path_}});
  return Ok();
}

namespace {

// The bound autostart methods share their reporting: wrapped, logged, returned.
Status Reported(const log::Logger& logger, Status st, const char* failure, const char* success) {
  if (!st) {
    Error err = Error::Wrap("autostart", st.error());
    logger.Warn(failure, {{"error", err}});
    return Fail(std::move(err));
  }
  logger.Info(success);
  return Ok();
}

}  // namespace

Status UserSettings::EnableAutostart() {
  return Reported(logger_, autostart::Enable(appName_), "Error while enabling autostart",
                  "autostart enabled");
}

Status UserSettings::DisableAutostart() {
  return Reported(logger_, autostart::Disable(appName_), "Error while disabling autostart",
                  "autostart disabled");
}

// Unlike Reported, a success is not logged; the flag read from the platform is returned as it is.
Result<bool> UserSettings::AutostartStatus() {
  auto on = autostart::Enabled(appName_);
  if (!on) {
    Error err = Error::Wrap("autostart", on.error());
    logger_.Warn("Error while reading autostart status", {{"error", err}});
    return Fail(std::move(err));
  }
  return *on;
}

}  // namespace caldrix::client
