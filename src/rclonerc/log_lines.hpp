#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The daemon's JSON log lines and the helpers that decide what to report.
namespace caldrix::rclonerc {

struct LogLine {
  std::string level;
  std::string msg;
  std::string object;
  std::string objectType;
};

// A JSON object whose four members, when present, are texts; nullopt otherwise.
std::optional<LogLine> decodeLogLine(std::string_view line);

// True when the text holds an HTTP status 400..499 standing alone (" 4xx ").
bool hasHttp4xx(std::string_view msg);

// The object without a trailing address "(0x<hex>)" and without surrounding
// quotes, parentheses and white space.
std::string cleanObject(std::string_view object);
bool isFileObject(std::string_view object, std::string_view objectType);
// Does the path exist in the file cache or its metadata cache of the remote?
bool cachedInRemote(const std::string& cacheDir, const std::string& remoteName,
                    const std::string& path);

// Per-key rate limiter: one event per window; counts what it suppressed.
class throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit throttle(Clock::duration window) : window_(window) {}

  struct Verdict {
    bool allowed;
    std::int64_t suppressed;
  };
  Verdict allow(const std::string& key) { return allow(key, Clock::now()); }
  Verdict allow(const std::string& key, Clock::time_point now);
  std::size_t size();

 private:
  std::mutex mu_;
  Clock::duration window_;
  std::map<std::string, Clock::time_point> last_;
  std::map<std::string, std::int64_t> dropped_;
};

}  // namespace caldrix::rclonerc
