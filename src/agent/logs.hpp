#pragma once

// The agent's log: JSON lines in agent-YYYYMMDD.log under a root-only folder,
// kept 14 days, and the same records as text on the console in debug mode.

#include <chrono>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/logger.hpp"

namespace caldrix::agent {

inline constexpr const char* kLogDirEnv = "CALDRIX_AGENT_LOG_DIR";
inline constexpr std::chrono::hours kLogRetention{14 * 24};

// $CALDRIX_AGENT_LOG_DIR, or /var/log/caldrix.
std::string LogDir();

struct AgentLog {
  log::Logger logger;
  std::shared_ptr<log::FdSink> file;  // flushed and closed by the owner
  std::string path;
};

// Creates the folder (0700, ours alone), prunes old files, opens (appends to)
// today's file (0600) and returns the logger over it; `extra` receives every
// record too.
Result<AgentLog> NewLogger(bool console, std::shared_ptr<log::Sink> extra = nullptr);
// Deletes regular files named agent-*.log last modified before now - 14 days.
void pruneOldLogs(const std::string& dir, std::chrono::system_clock::time_point now);

}  // namespace caldrix::agent
