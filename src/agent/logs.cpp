/*
 * Sets up the agent's file log. NewLogger picks the folder through LogDir, has EnsureDir create
 * and check it, prunes expired daily files, then opens today's file and builds the logger. The
 * order matters: pruning and the file open only happen in a folder that passed the type, owner and
 * mode checks. Every sink, including the console sink and the optional extra one, is wrapped by
 * NewBoundedSink.
 */
#include "agent/logs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/bounded_sink.hpp"

namespace caldrix::agent {
namespace {

constexpr const char* kDefaultLogDir = "/var/log/caldrix";

bool HasAffixes(const std::string& name) {
  static constexpr std::string_view kPrefix = "agent-", kSuffix = ".log";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

// Creates missing folders; the last one must end up a real folder owned by
// us and closed to everyone else.
Status EnsureDir(const std::string& dir) {
  std::string partial;
  // Stops at each slash after the first character and at the end, so /var/log/caldrix makes /var,
  // /var/log and /var/log/caldrix in turn. Any folder created on the way also gets 0700, and
  // existing ones are left as they are.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    partial = dir.substr(0, pos);
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("not a folder");
  if (st.st_uid != ::geteuid()) return Fail("owned by uid " + std::to_string(st.st_uid));
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

std::string TodayName() {
  const time_t now = ::time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char buf[32];
  // Uses local time, and NewLogger builds the path only once, so a process that runs past midnight
  // keeps appending to the earlier day's file.
  strftime(buf, sizeof buf, "agent-%Y%m%d.log", &tmv);
  return buf;
}

}  // namespace

std::string LogDir() {
  const char* env = std::getenv(kLogDirEnv);
  return env != nullptr && *env != '\0' ? env : kDefaultLogDir;
}

void pruneOldLogs(const std::string& dir, std::chrono::system_clock::time_point now) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  // Only files whose mtime is strictly earlier than now minus kLogRetention are removed.
  const auto cutoff = std::chrono::system_clock::to_time_t(now - kLogRetention);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!HasAffixes(name)) continue;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only our own regular files: a folder or a link of that name stays.
    if (!S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < cutoff) ::unlinkat(dfd, name.c_str(), 0);
  }
  ::closedir(d);
}

Result<AgentLog> NewLogger(bool console, std::shared_ptr<log::Sink> extra) {
  const std::string dir = LogDir();
  if (auto st = EnsureDir(dir); !st) return FailWrap("create log dir " + dir, st.error());
  pruneOldLogs(dir, std::chrono::system_clock::now());
  const std::string path = dir + "/" + TodayName();
  // O_NOFOLLOW refuses a link at today's name, and O_APPEND lets a second start on the same day
  // add to the file instead of overwriting it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FailWrap("open log file " + path, Error::FromErrno(errno));
  struct stat st {};
  // The open may have found an existing file, so its type and owner are checked through the open
  // descriptor itself.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return FailWrap("open log file " + path, Error::New("not our own regular file"));
  }
  if ((st.st_mode & 0077) != 0) ::fchmod(fd, 0600);
  // The unwrapped file sink goes into AgentLog so that its owner can flush and close it.
  auto file = std::make_shared<log::FdSink>(fd, log::FdSink::Format::Json, true);
  std::vector<std::shared_ptr<log::Sink>> sinks{NewBoundedSink(file)};
  if (console)
    sinks.push_back(NewBoundedSink(std::make_shared<log::FdSink>(STDOUT_FILENO, log::FdSink::Format::Text)));
  if (extra) sinks.push_back(NewBoundedSink(std::move(extra)));
  return AgentLog{log::Logger(std::move(sinks)), file, path};
}

}  // namespace caldrix::agent
