/*
 * Helpers that decide what to report from the daemon's JSON log lines. They decode a line into
 * four text fields, spot a standalone 4xx status, strip an address suffix from an object name,
 * tell files from directories and roots, and look for a path in the cache directory. The throttle
 * rate limiter's methods are also here; it is the only stateful part, and its maps are guarded by
 * mu_.
 */
#include "rclonerc/log_lines.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/text.hpp"

namespace caldrix::rclonerc {

std::optional<LogLine> decodeLogLine(std::string_view line) {
  // Parsing with exceptions off marks invalid JSON as discarded instead of throwing.
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  LogLine out;
  // A missing key leaves the field empty and is accepted; a present key that is not a string
  // rejects the whole line.
  const auto member = [&j](const char* key, std::string& to) {
    const auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    to = it->get<std::string>();
    return true;
  };
  if (!member("level", out.level) || !member("msg", out.msg) || !member("object", out.object) ||
      !member("objectType", out.objectType))
    return std::nullopt;
  return out;
}

bool hasHttp4xx(std::string_view msg) {
  // Example: "PUT failed: 403 Forbidden" matches, while "HTTP403" and "4030" do not.
  static const std::regex pattern(" 4[0-9][0-9] ");
  return std::regex_search(msg.begin(), msg.end(), pattern);
}

std::string cleanObject(std::string_view object) {
  if (object.empty()) return {};
  // Only a trailing address ("(0x" and hex digits, then at most ")"): a
  // file's own name may hold "(0x" too.
  if (const std::size_t pos = object.rfind("(0x"); pos != std::string_view::npos) {
    std::string_view tail = object.substr(pos + 3);
    if (tail.ends_with(')')) tail.remove_suffix(1);
    if (!tail.empty() && tail.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos)
      object = object.substr(0, pos);
  }
  object = text::TrimSpace(object);
  // Example: "\"a.txt\"" and "(a.txt)" both become "a.txt".
  constexpr std::string_view kCut = "()\"' \t\n\r";
  const std::size_t first = object.find_first_not_of(kCut);
  if (first == std::string_view::npos) return {};
  const std::size_t last = object.find_last_not_of(kCut);
  return std::string(object.substr(first, last - first + 1));
}

bool isFileObject(std::string_view objectIn, std::string_view objectType) {
  const std::string_view object = text::TrimSpace(objectIn);
  // Roots, parent references and names ending in a slash count as directories, never as files.
  if (object.empty() || object == "." || object == "/" || object == "\\" || object == ".." ||
      object.ends_with('/') || object.starts_with("webdav root"))
    return false;
  if (objectType.empty()) return true;
  // With no type given, the object counts as a file. A type containing "Dir" or ending in "Fs"
  // rules it out.
  return objectType.find("Dir") == std::string_view::npos && !objectType.ends_with("Fs");
}

bool cachedInRemote(const std::string& cacheDir, const std::string& remoteName,
                    const std::string& path) {
  namespace fs = std::filesystem;
  // Passing ec keeps exists from throwing; an error counts as not present.
  std::error_code ec;
  for (const char* sub : {"vfs", "vfsMeta"}) {
    if (fs::exists(fs::path(cacheDir) / sub / remoteName / path, ec)) return true;
  }
  return false;
}

// Within the window after the last allowed event for a key, calls are refused and counted. The
// next allowed call returns that count and resets it. Example with a 30 s window: calls at 0, 10,
// 20 and 31 s give allowed(0), refused, refused, then allowed(2).
throttle::Verdict throttle::allow(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // last_ is not updated on a refusal, so the window runs from the last allowed event, not the
  // last call.
  if (const auto it = last_.find(key); it != last_.end() && now - it->second < window_) {
    ++dropped_[key];
    return {false, 0};
  }
  std::int64_t n = 0;
  if (const auto it = dropped_.find(key); it != dropped_.end()) {
    n = it->second;
    dropped_.erase(it);
  }
  last_[key] = now;
  // Once there are more than 512 keys, any key idle for over ten windows is dropped together with
  // its count.
  if (last_.size() > 512) {
    for (auto it = last_.begin(); it != last_.end();) {
      if (now - it->second > 10 * window_) {
        dropped_.erase(it->first);
        it = last_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return {true, n};
}

std::size_t throttle::size() {
  std::lock_guard lock(mu_);
  return last_.size();
}

}  // namespace caldrix::rclonerc
