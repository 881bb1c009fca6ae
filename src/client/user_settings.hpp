#pragma once

#include <mutex>
#include <string>

#include "client/ui_types.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"

namespace caldrix::client {

// The user's choices: the settings file the page reads and writes, the
// portals the user allowed, and starting with the session.
class UserSettings {
 public:
  // `logger` must outlive this object; `appName` names the autostart entry.
  UserSettings(const log::Logger& logger, std::string appName);

  // Reads the settings file; a missing or broken one leaves the defaults
  // (a broken one is kept aside for inspection).
  void Load();
  Settings Get();
  // The page's save: everything but the approved portals, which are the
  // client's to change.
  Status Save(const Settings& settings);

  bool IsPortalApproved(const std::string& origin);
  // Adds `origin` to the approved portals (the oldest go beyond the limit)
  // and saves; a failed save is logged and the approval holds for this run.
  void RememberPortal(const std::string& origin);

  Status EnableAutostart();
  Status DisableAutostart();
  Result<bool> AutostartStatus();

 private:
  Status persistLocked();

  const log::Logger& logger_;
  const std::string appName_;
  std::mutex mu_;
  Settings settings_;
  std::string path_;
};

}  // namespace caldrix::client
