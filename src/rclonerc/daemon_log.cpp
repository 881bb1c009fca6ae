/*
 * Reads the daemon's stderr one line at a time and turns each JSON log line into a log entry. HTTP
 * 4xx failures on files also become error callbacks tied to a mounted share. readerLoop passes
 * each line to HandleLogLine, which decodes it and throttles by message and file. fireError takes
 * a copy of the registered callback under errCbMu_ and asks attribute to map the object path to a
 * share's uuid and objID, using the mount list and the cache directory. When the pipe ends or
 * fails, the child is reaped.
 */
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <nlohmann/json.hpp>

#include "rclonerc/mount_error_kinds.hpp"
#include "core/text.hpp"
#include "rclonerc/child_process.hpp"
#include "rclonerc/daemon.hpp"

namespace caldrix::rclonerc {
namespace {
// Caps the bytes buffered while looking for one newline at 1 MiB; a longer line makes read_until
// fail, which ends the loop through the error branch.
constexpr std::size_t kMaxLine = 1 << 20;
}

// Blocks the calling thread with synchronous reads on a private io_context until the pipe reaches
// end of file or fails.
void Daemon::readerLoop(std::shared_ptr<ChildProcess> child, int fd) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::posix::stream_descriptor stream(io, fd);
  std::string buffer;
  buffer.reserve(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    // n counts the bytes up to and including the newline; bytes read past it stay in buffer for
    // the next round.
    const std::size_t n = asio::read_until(stream, asio::dynamic_buffer(buffer, kMaxLine), '\n', ec);
    if (ec) {
      // A last line without its newline still counts.
      if (ec == asio::error::eof) {
        if (!buffer.empty()) HandleLogLine(buffer);
      } else {
        logf(log::Level::Error, "[rclone rcd] error reading stderr: " + ec.message());
        // Keep the pipe empty so the daemon never blocks on a full pipe.
        char sink[4096];
        // Reads until read returns 0 at end of file or -1 on error.
        while (::read(fd, sink, sizeof sink) > 0) {
        }
      }
      break;
    }
    // n - 1 drops the newline; the view points into buffer, so it must be handled before the erase
    // below.
    std::string_view line(buffer.data(), n - 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    HandleLogLine(line);
    // Erases only the consumed line and keeps any read-ahead bytes.
    buffer.erase(0, n);
  }
  reap(child);
}

void Daemon::HandleLogLine(std::string_view line, throttle::Clock::time_point now) {
  const auto decoded = decodeLogLine(line);
  if (!decoded) {
    logf(log::Level::Error, "[rclone rcd raw] " + std::string(line));
    return;
  }
  const LogLine& l = *decoded;
  if (hasHttp4xx(l.msg)) {
    const std::string file = cleanObject(l.object);
    // The NUL separator keeps the pair distinct: message "a" with file "bc" gives a different key
    // than message "ab" with file "c".
    std::string key = l.msg;
    key.push_back('\0');
    key += file;
    if (const auto v = logThrottle_.allow(key, now); v.allowed) {
      std::string m = "[rclone rcd HTTP 4xx] " + l.msg + " (file " + file + ")";
      if (v.suppressed > 0)
        m += " [+" + std::to_string(v.suppressed) + " identical suppressed in the last 30s]";
      logf(log::Level::Error, m);
    }
    // The notify throttle is keyed by file alone, so different messages about one file share a
    // single notification window.
    if (isFileObject(file, l.objectType) && notifyThrottle_.allow(file, now).allowed)
      fireError(rclonerc::kUploadErrorKind, file, l.msg);
    return;
  }
  if (l.level == "warn") {
    logf(log::Level::Warn, "[Rclone]: " + l.msg);
  } else if (l.level == "error") {
    logf(log::Level::Error, "[Rclone]: " + l.msg);
  } else {
    logf(log::Level::Info, "[Rclone " + l.level + "] " + l.msg + " (" + l.object + ")");
  }
}

void Daemon::fireError(const std::string& kind, const std::string& object,
                       const std::string& message) {
  // The callback is copied under the lock, so errCbMu_ is not held while it runs; the callback
  // still runs with empty ids after the warning.
  ErrorCallback cb;
  {
    std::lock_guard lock(errCbMu_);
    cb = errCb_;
  }
  if (!cb) return;
  const auto [uuid, objId] = attribute(object);
  if (objId.empty()) {
    logf(log::Level::Warn, "[rclone rcd] error on " + nlohmann::json(object).dump() +
                               " could not be attributed to a share");
  }
  cb(kind, uuid, objId, object, message);
}

// Returns an empty pair whenever no single share can be chosen. With exactly one mount, every
// object goes to it without checking the path.
std::pair<std::string, std::string> Daemon::attribute(const std::string& object) {
  const std::vector<mountRecord> records = Mounts();
  if (records.empty()) return {};
  if (records.size() == 1) return {records.front().uuid, records.front().objID};
  const std::string cacheDir = CacheDir();
  // Example: " /dir/a.txt/ " becomes "dir/a.txt".
  std::string rel(text::TrimSpace(object));
  while (rel.starts_with('/')) rel.erase(0, 1);
  while (rel.ends_with('/')) rel.pop_back();
  if (cacheDir.empty() || rel.empty()) return {};
  const mountRecord* found = nullptr;
  for (const auto& r : records) {
    if (r.remoteName.empty()) continue;
    // The cache keeps a remote's files below its name and the remote's path.
    std::string sub = r.remoteName;
    // Example: fs "sf_ab:share/docs" with remote name "sf_ab" gives sub "sf_ab/share/docs"; fs
    // "sf_ab:" leaves sub as "sf_ab".
    if (const std::size_t colon = r.fs.find(':');
        colon != std::string::npos && colon + 1 < r.fs.size())
      sub += "/" + r.fs.substr(colon + 1);
    if (!cachedInRemote(cacheDir, sub, rel)) continue;
    // A second match makes the object ambiguous, so nothing is attributed.
    if (found) return {};
    found = &r;
  }
  if (!found) return {};
  return {found->uuid, found->objID};
}

}  // namespace caldrix::rclonerc
