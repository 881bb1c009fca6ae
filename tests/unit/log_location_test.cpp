/*
 * Tests where the client puts its log file. LogLocationFor derives the folder and file names from
 * a base directory and a local time. TempDir follows TMPDIR and falls back to /tmp. OpenLogFile
 * switches to a per-user folder when the shared folder belongs to another user.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "client/app.hpp"
#include "core/xdg_dirs.hpp"

namespace caldrix::client {
namespace {

std::chrono::system_clock::time_point LocalTime(int y, int mon, int d, int h, int min) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  // -1 lets mktime decide daylight saving, so the fields are read as local time.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(LogLocationTest, FolderIsDayFirstAndFileIsYearFirst) {
  // 7 March 2026 gives a folder "07-03-2026" (day first) and a file "cxclient_20260307.log" (year
  // first).
  const auto where = LogLocationFor("/var/tmp", LocalTime(2026, 3, 7, 23, 59));
  EXPECT_EQ(where.dir, "/var/tmp/CaldrixClient/07-03-2026");
  EXPECT_EQ(where.path, "/var/tmp/CaldrixClient/07-03-2026/cxclient_20260307.log");
}

TEST(LogLocationTest, TempDirFollowsTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  // A copy is kept because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/srv/scratch", 1);
  EXPECT_EQ(TempDir(), "/srv/scratch");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(TempDir(), "/tmp");
  // TMPDIR is restored only if it was set before; otherwise it stays unset.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace caldrix::client

namespace caldrix::client {
namespace {

// Another user who made the shared folder first neither receives the log
// nor keeps the client from starting.
TEST(LogLocationTest, AFolderOfAnotherUserIsLeftAlone) {
  // Only root can give the folder to a different owner.
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
  namespace fs = std::filesystem;
  const fs::path tmp = fs::temp_directory_path() / ("caldrix-logloc-" + std::to_string(::getpid()));
  fs::create_directories(tmp / "CaldrixClient");
  // Makes the shared folder belong to a different uid and gid than the test's user.
  ASSERT_EQ(::chown((tmp / "CaldrixClient").c_str(), 65534, 65534), 0);
  const auto now = std::chrono::system_clock::now();
  auto opened = OpenLogFile(tmp.string(), now);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  ::close(opened->fd);
  // refused is set when the shared folder was rejected.
  EXPECT_TRUE(opened->refused.has_value());
  const std::string own = (tmp / ("CaldrixClient-" + std::to_string(::geteuid()))).string();
  // rfind at position 0 is a prefix test: the log must lie under "CaldrixClient-<euid>/".
  EXPECT_EQ(opened->where.path.rfind(own + "/", 0), 0u) << opened->where.path;
  EXPECT_TRUE(fs::is_regular_file(opened->where.path));
  // Nothing was written into the other user's folder.
  EXPECT_TRUE(fs::is_empty(tmp / "CaldrixClient"));
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace caldrix::client
