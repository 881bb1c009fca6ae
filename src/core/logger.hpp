#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace caldrix::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LevelName(Level level);
// Parses "debug", "INFO", "warn", "warning", "error"; anything else is Info.
Level ParseLevel(std::string_view text);

using Duration = std::chrono::nanoseconds;
using StringList = std::vector<std::string>;
using Value = std::variant<std::string, std::int64_t, bool, Duration, Error, StringList>;

// One key/value pair of a record. The constructors pick the value kind so a
// call reads like log.Info("msg", {{"path", p}, {"count", n}}).
struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> v)
      : key(std::move(k)), value(std::chrono::duration_cast<Duration>(v)) {}
  Attr(std::string k, Error v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, StringList v) : key(std::move(k)), value(std::move(v)) {}
};

using Attrs = std::vector<Attr>;

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string msg;
  Attrs attrs;
};

// A destination of records. Sinks are called under the logger's lock.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& record) = 0;
  virtual void Flush() {}
};

// JSON lines: {"time":…,"level":…,"msg":…, attributes in order}.
std::string FormatJson(const Record& record);
// key=value text: time=… level=… msg=… attributes in order.
std::string FormatText(const Record& record);

// Writes formatted lines to a file descriptor. Each record is written with
// one write call so concurrent writers never interleave lines. When the sink
// owns the descriptor, Close() ends writing for good, so a late record can
// never land in a file that reused the number.
class FdSink : public Sink {
 public:
  enum class Format { Json, Text };
  FdSink(int fd, Format format, bool owned = false) : fd_(fd), format_(format), owned_(owned) {}
  ~FdSink() override;
  void Write(const Record& record) override;
  void Flush() override;
  void Close();

 private:
  std::mutex mu_;
  int fd_;
  Format format_;
  bool owned_;
};

// The one structured logger: a minimum level, a set of sinks and attributes
// bound with With(). Copies share the sinks; safe from any thread.
class Logger {
 public:
  Logger();  // discards everything
  explicit Logger(std::vector<std::shared_ptr<Sink>> sinks, Level min = Level::Info);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void LogAttrs(Level level, std::string_view msg, Attrs attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const;

  // A logger that adds `attrs` before each record's own attributes.
  Logger With(std::initializer_list<Attr> attrs) const;
  bool Enabled(Level level) const;
  void Flush() const;

 private:
  struct Shared {
    std::mutex mu;
    std::vector<std::shared_ptr<Sink>> sinks;
    Level min = Level::Info;
  };
  std::shared_ptr<Shared> shared_;
  Attrs bound_;
};

}  // namespace caldrix::log
