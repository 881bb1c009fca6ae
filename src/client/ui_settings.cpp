/*
 * The App's settings and autostart methods. Settings are read from the user config file when
 * loadSettings is called, then handed out and replaced under settingsMu_, and the whole file is
 * written back on each save. Autostart calls go straight to the platform helper, and their errors
 * are wrapped under "autostart" before being logged and returned.
 */
#include "autostart/autostart.hpp"
#include "client/app.hpp"
#include "client/settings_file.hpp"
#include "core/json_limits.hpp"

namespace caldrix::client {

Result<std::string> App::settingsFilePath() const { return SettingsFilePath(); }

namespace {

// The size is checked before parsing, so an oversized file never reaches the parser. A parse
// failure comes back as a discarded document rather than an exception.
Result<Settings> DecodeSettingsText(const std::string& text) {
  if (text.size() > kMaxSettingsBytes) {
    return Fail("file larger than " + std::to_string(kMaxSettingsBytes) + " bytes");
  }
  const auto doc = ParseOrDiscarded(text);
  if (doc.is_discarded()) return Fail("invalid JSON");
  return DecodeSettings(doc);
}

}  // namespace

void App::loadSettings() {
  std::lock_guard lock(settingsMu_);
  auto path = settingsFilePath();
  // On this return settingsPath_ stays empty, and persistSettingsLocked resolves the path again on
  // the first save.
  if (!path) {
    logger_.Warn("settings: cannot resolve user config dir", {{"error", path.error()}});
    return;
  }
  settingsPath_ = *path;
  auto text = ReadSettingsFile(settingsPath_);
  if (!text) {
    logger_.Warn("settings: read failed, using defaults", {{"error", text.error()}});
    return;
  }
  // The read worked but found no file. The defaults stand, and nothing is kept aside.
  if (!*text) return;
  auto decoded = DecodeSettingsText(**text);
  if (!decoded) {
    // The broken file stays beside for inspection; a later save must not
    // overwrite it.
    auto kept = KeepBrokenSettings(settingsPath_, std::chrono::system_clock::now());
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
  // before the call.
  settings_ = *decoded;
}

Settings App::GetSettings() {
  std::lock_guard lock(settingsMu_);
  return settings_;
}

Status App::SaveSettings(const Settings& settings) {
  std::lock_guard lock(settingsMu_);
  // The approved portals are the client's to change, never the page's.
  std::vector<std::string> approved = std::move(settings_.ApprovedPortals);
  settings_ = settings;
  settings_.ApprovedPortals = std::move(approved);
  return persistSettingsLocked();
}

// The caller must hold settingsMu_. A failed write returns its status unlogged, while settings_
// keeps the new values in memory either way.
Status App::persistSettingsLocked() {
  if (settingsPath_.empty()) {
    auto path = settingsFilePath();
    if (!path) return FailWrap("settings", path.error());
    settingsPath_ = *path;
  }
  if (auto st = WriteSettingsFile(settingsPath_, settings_); !st) return st;
  logger_.Info("settings saved", {{"path", settingsPath_}});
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

Status App::EnableAutostart() {
  return Reported(logger_, autostart::Enable(appName_), "Error while enabling autostart",
                  "autostart enabled");
}

Status App::DisableAutostart() {
  return Reported(logger_, autostart::Disable(appName_), "Error while disabling autostart",
                  "autostart disabled");
}

// Unlike Reported, a success is not logged here; the flag is returned exactly as it was read.
Result<bool> App::GetAutostartStatus() {
  auto on = autostart::Enabled(appName_);
  if (!on) {
    Error err = Error::Wrap("autostart", on.error());
    logger_.Warn("Error while reading autostart status", {{"error", err}});
    return Fail(std::move(err));
  }
  return *on;
}

}  // namespace caldrix::client
