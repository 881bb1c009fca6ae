/*
 * Captures each Log call's level and message under a mutex, dropping the attributes and ignoring
 * SendEvent; Entries returns a copy so callers can inspect it while logging goes on.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/runtime_logger.hpp"

namespace caldrix::testing {

// Keeps every record so tests can check what was logged and at which level.
class RecordingLogger : public log::RuntimeLogger {
 public:
  struct Entry {
    log::Level level;
    std::string message;
  };
  void Log(log::Level level, std::string_view message, log::Attrs) override {
    std::lock_guard lock(mu_);
    entries_.push_back({level, std::string(message)});
  }
  void SendEvent(const std::string&, nlohmann::json) override {}
  std::vector<Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  int Count(std::string_view needle) {
    std::lock_guard lock(mu_);
    int n = 0;
    // Counts entries, not occurrences: a message holding the needle twice adds one, and an empty
    // needle matches every entry.
    for (const auto& e : entries_) n += e.message.find(needle) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace caldrix::testing
