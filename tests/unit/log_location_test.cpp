#include <gtest/gtest.h>

#include <cstdlib>

#include "client/app.hpp"

namespace caldrix::client {
namespace {

std::chrono::system_clock::time_point LocalTime(int y, int mon, int d, int h, int min) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(LogLocationTest, FolderIsDayFirstAndFileIsYearFirst) {
  const auto where = LogLocationFor("/var/tmp", LocalTime(2026, 3, 7, 23, 59));
  EXPECT_EQ(where.dir, "/var/tmp/CaldrixClient/07-03-2026");
  EXPECT_EQ(where.path, "/var/tmp/CaldrixClient/07-03-2026/cxclient_20260307.log");
}

TEST(LogLocationTest, TempDirFollowsTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/srv/scratch", 1);
  EXPECT_EQ(TempDir(), "/srv/scratch");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(TempDir(), "/tmp");
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace caldrix::client
