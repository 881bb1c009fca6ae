/*
 * Formats log records as JSON lines or as key=value text and delivers them to sinks. Logger builds
 * a Record from the time, its bound attributes and then the call's own. It hands that Record to
 * every sink while holding the mutex shared by all of its copies. FdSink formats outside its own
 * lock and writes one line per record. Once closed, it ignores every later Write and Flush.
 */
#include "core/logger.hpp"
#include "core/log_text.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/file_sink.hpp"
#include "core/text.hpp"

namespace caldrix::log {
namespace {

// Renders UTC with milliseconds as YYYY-MM-DDTHH:MM:SS.mmmZ. gmtime_r fills the caller's tm
// instead of shared static storage, which matters when several threads log at once.
std::string FormatTime(std::chrono::system_clock::time_point tp) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(tp - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buf;
}

// In JSON, a duration is a bare nanosecond count, an error is its text as a string, and a list is
// an array of strings.
void AppendJsonValue(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          text::AppendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          out += std::to_string(x.count());
        } else if constexpr (std::is_same_v<T, caldrix::Error>) {
          text::AppendJsonString(out, x.Text());
        } else {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            text::AppendJsonString(out, x[i]);
          }
          out += ']';
        }
      },
      v);
}

}  // namespace

// Unlike the JSON form, a duration goes through text::FormatDuration, and list elements are joined
// by single spaces without quotes.
std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          return text::FormatDuration(x);
        } else if constexpr (std::is_same_v<T, caldrix::Error>) {
          return x.Text();
        } else {
          std::string joined = "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) joined += ' ';
            joined += x[i];
          }
          return joined + "]";
        }
      },
      v);
}

namespace {

void AppendTextPair(std::string& out, std::string_view key, const std::string& value) {
  // The first pair gets no leading space, so an empty attribute list yields an empty string.
  if (!out.empty()) out += ' ';
  // Keys from outside (the page's attributes) must not break the line either.
  if (text::NeedsQuoting(key)) {
    text::AppendJsonString(out, key);
  } else {
    out += key;
  }
  out += '=';
  // A value is written as a JSON string only when text::NeedsQuoting asks for it; otherwise it is
  // written bare.
  if (text::NeedsQuoting(value)) {
    text::AppendJsonString(out, value);
  } else {
    out += value;
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a Level outside the four named values, such as one cast from another int.
  return "INFO";
}

Level ParseLevel(std::string_view textLevel) {
  // Matching ignores letter case; empty or unknown text gives Info.
  const std::string lower = text::ToLower(textLevel);
  if (lower == "debug") return Level::Debug;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

std::string FormatJson(const Record& r) {
  std::string out = "{\"time\":";
  text::AppendJsonString(out, FormatTime(r.time));
  out += ",\"level\":";
  text::AppendJsonString(out, LevelName(r.level));
  out += ",\"msg\":";
  text::AppendJsonString(out, r.msg);
  // Attributes follow in Record order. A repeated key is written again, not merged.
  for (const Attr& a : r.attrs) {
    out += ',';
    text::AppendJsonString(out, a.key);
    out += ':';
    AppendJsonValue(out, a.value);
  }
  out += '}';
  return out;
}

std::string FormatText(const Record& r) {
  std::string out;
  AppendTextPair(out, "time", FormatTime(r.time));
  AppendTextPair(out, "level", std::string(LevelName(r.level)));
  AppendTextPair(out, "msg", r.msg);
  for (const Attr& a : r.attrs) AppendTextPair(out, a.key, ValueText(a.value));
  return out;
}

std::string FormatAttrsText(const Attrs& attrs) {
  std::string out;
  for (const Attr& a : attrs) AppendTextPair(out, a.key, ValueText(a.value));
  return out;
}

FdSink::~FdSink() { Close(); }

void FdSink::Close() {
  std::lock_guard lock(mu_);
  // Only an owned descriptor is synced and closed. fd_ becomes -1 either way, so a borrowed
  // descriptor also stops receiving records.
  if (owned_ && fd_ >= 0) {
    ::fdatasync(fd_);
    ::close(fd_);
  }
  fd_ = -1;
}

void FdSink::Write(const Record& record) {
  // Formatting before the lock keeps concurrent writers waiting only for the write itself.
  std::string line = format_ == Format::Json ? FormatJson(record) : FormatText(record);
  line += '\n';
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  (void)WriteAll(fd_, line);  // a broken sink must never take the program down
}

void FdSink::Flush() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::fdatasync(fd_);
}

// No sinks and a minimum of Info: Enabled drops Debug, and other records are built but reach no
// sink.
Logger::Logger() : shared_(std::make_shared<Shared>()) {}

Logger::Logger(std::vector<std::shared_ptr<Sink>> sinks, Level min)
    : shared_(std::make_shared<Shared>()) {
  shared_->sinks = std::move(sinks);
  shared_->min = min;
}

// Compares the numeric levels, Debug -4 through Error 8. For example, Warn passes a minimum of
// Info because 4 >= 0.
bool Logger::Enabled(Level level) const { return level >= shared_->min; }

void Logger::LogAttrs(Level level, std::string_view msg, Attrs attrs) const {
  if (!Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(msg), {}};
  // Bound attributes come first, then the call's own, which are moved rather than copied.
  r.attrs.reserve(bound_.size() + attrs.size());
  r.attrs.insert(r.attrs.end(), bound_.begin(), bound_.end());
  for (Attr& a : attrs) r.attrs.push_back(std::move(a));
  // Every copy made by With shares this lock, so each sink sees records one at a time and all
  // sinks see them in the same order.
  std::lock_guard lock(shared_->mu);
  for (const auto& sink : shared_->sinks) sink->Write(r);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Checked here too, so a disabled level never copies the list into a vector.
  if (!Enabled(level)) return;
  LogAttrs(level, msg, Attrs(attrs));
}

void Logger::Debug(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Level::Debug, msg, attrs);
}
void Logger::Info(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Level::Info, msg, attrs);
}
void Logger::Warn(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Level::Warn, msg, attrs);
}
void Logger::Error(std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(Level::Error, msg, attrs);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // The child shares Shared with the parent, and only its bound_ grows, so the parent's records
  // stay as they were.
  Logger child = *this;
  child.bound_.insert(child.bound_.end(), attrs.begin(), attrs.end());
  return child;
}

void Logger::Flush() const {
  // The same lock as logging, so no sink is flushed in the middle of a write.
  std::lock_guard lock(shared_->mu);
  for (const auto& sink : shared_->sinks) sink->Flush();
}

}  // namespace caldrix::log
