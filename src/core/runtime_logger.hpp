#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/logger.hpp"

namespace caldrix::log {

// What the host layer may ask of the application: write to its log and send
// an event to the window. It never shows dialogs itself.
class RuntimeLogger {
 public:
  virtual ~RuntimeLogger() = default;
  virtual void Log(log::Level level, std::string_view message, log::Attrs attrs) = 0;
  virtual void SendEvent(const std::string& name, nlohmann::json data) = 0;
};

}  // namespace caldrix::log
