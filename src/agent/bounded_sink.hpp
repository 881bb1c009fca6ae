#pragma once

// Log records whose values come from callers are cut to a fixed size before
// they reach the agent's log, so no caller can grow root's log files faster
// than by a bounded amount per request.

#include <cstddef>
#include <memory>
#include <string>

#include "core/logger.hpp"

namespace caldrix::agent {

inline constexpr std::size_t kMaxLoggedValueBytes = 256;
inline constexpr std::size_t kMaxLoggedListItems = 32;

// `text` itself when short enough; else its first bytes (never half a UTF-8
// character) and "…(N bytes more)".
std::string Truncated(const std::string& text, std::size_t max = kMaxLoggedValueBytes);

// Passes each record to `inner` with every text value, error text and list
// item truncated, and lists cut to kMaxLoggedListItems.
std::shared_ptr<log::Sink> NewBoundedSink(std::shared_ptr<log::Sink> inner);

}  // namespace caldrix::agent
