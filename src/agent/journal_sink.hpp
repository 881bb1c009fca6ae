#pragma once

// The service's events in the system journal, under the identifier
// CaldrixAgent, for `journalctl -u CaldrixAgent`: start, stop, a failed start,
// a tunnel's start and end. The JSON log file keeps every record; this sink
// passes on only those events, each with its attributes as fields.

#include <array>
#include <string_view>

#include "core/logger.hpp"

namespace caldrix::agent {

inline constexpr std::string_view kJournalIdentifier = "CaldrixAgent";
// The messages of the records that are service events.
inline constexpr std::array<std::string_view, 8> kServiceEvents{
    "Caldrix Agent started", "Caldrix Agent stopping", "agent stopped", "agent start failed",
    "tunnel started",        "tunnel start failed",    "tunnel ended",  "stopping tunnel on request"};

bool IsServiceEvent(std::string_view msg);
// The journal's MESSAGE: the message, then the attributes as key=value.
std::string JournalMessage(const log::Record& record);

class JournalSink : public log::Sink {
 public:
  void Write(const log::Record& record) override;
};

}  // namespace caldrix::agent
