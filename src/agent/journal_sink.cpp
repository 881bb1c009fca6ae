/*
 * Passes selected log records to the systemd journal: Write drops any record whose message is not
 * in kServiceEvents, then sends MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and one CALDRIX_-prefixed
 * field per attribute through sd_journal_sendv. Priority maps levels to syslog severities, with
 * every level below Info sent as debug.
 */
#include "agent/journal_sink.hpp"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/log_text.hpp"

namespace caldrix::agent {
namespace {

int Priority(log::Level level) {
  switch (level) {
    case log::Level::Error: return 3;  // LOG_ERR
    case log::Level::Warn: return 4;   // LOG_WARNING
    case log::Level::Info: return 6;   // LOG_INFO
    default: return 7;                 // LOG_DEBUG
  }
}

// A journal field name: CALDRIX_ and the key in capitals, other characters as
// '_' (the journal allows A-Z, 0-9 and '_' only).
std::string FieldName(const std::string& key) {
  std::string name = "CALDRIX_";
  // Only the first 48 characters of the key are used; "iface-name" becomes CALDRIX_IFACE_NAME.
  for (const char c : key.substr(0, 48)) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_';
  }
  return name;
}

}  // namespace

bool IsServiceEvent(std::string_view msg) {
  return std::find(kServiceEvents.begin(), kServiceEvents.end(), msg) != kServiceEvents.end();
}

std::string JournalMessage(const log::Record& record) {
  const std::string attrs = log::FormatAttrsText(record.attrs);
  return attrs.empty() ? record.msg : record.msg + " " + attrs;
}

void JournalSink::Write(const log::Record& record) {
  if (!IsServiceEvent(record.msg)) return;
  std::vector<std::string> fields{"MESSAGE=" + JournalMessage(record),
                                  "PRIORITY=" + std::to_string(Priority(record.level)),
                                  "SYSLOG_IDENTIFIER=" + std::string(kJournalIdentifier)};
  for (const auto& a : record.attrs) fields.push_back(FieldName(a.key) + "=" + log::ValueText(a.value));
  std::vector<iovec> iov;
  iov.reserve(fields.size());
  // The iovecs point into the strings in fields, which stay unchanged and alive until the send
  // returns.
  for (auto& f : fields) iov.push_back({f.data(), f.size()});
  // The send's return value is not checked, so a record the journal refuses is lost without
  // notice.
  sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

}  // namespace caldrix::agent
