/*
 * Checks ReadUploadStats, which turns the daemon's vfs/stats reply into upload counts taken from
 * its "diskCache" object. The result is empty when the reply or "diskCache" is not an object. A
 * count that is text, missing, negative or beyond range reads as 0. Waiting adds the two counts.
 */
#include <gtest/gtest.h>

#include "rclonerc/upload_stats.hpp"

namespace caldrix::rclonerc {
namespace {

using nlohmann::json;

// What the daemon's "vfs/stats" may answer, the real shape first.
TEST(UploadStatsTest, ReadsTheDiskCacheCountsAndDistrustsTheRest) {
  struct Case {
    const char* name;
    json reply;
    std::optional<UploadStats> want;
  };
  // UploadStats lists uploadsQueued first and uploadsInProgress second, as in the first case,
  // which gives {2, 1}.
  const Case cases[] = {
      {"rclone's own reply",
       json::parse(R"({"diskCache": {"bytesUsed": 10, "erroredFiles": 0, "files": 3,
                       "uploadsInProgress": 1, "uploadsQueued": 2}, "fs": "sf_x:", "inUse": 1})"),
       UploadStats{2, 1}},
      {"nothing waiting", json::parse(R"({"diskCache": {"uploadsInProgress": 0, "uploadsQueued": 0}})"),
       UploadStats{0, 0}},
      {"counts as text or missing", json::parse(R"({"diskCache": {"uploadsQueued": "4"}})"), UploadStats{0, 0}},
      {"negative and absurd counts", json::parse(R"({"diskCache": {"uploadsQueued": -5, "uploadsInProgress": 1e300}})"),
       UploadStats{0, 0}},
      {"no file cache", json::parse(R"({"fs": "sf_x:", "inUse": 1})"), std::nullopt},
      {"cache not an object", json::parse(R"({"diskCache": [1, 2]})"), std::nullopt},
      {"not an object", json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadUploadStats(c.reply), c.want);
  }
  // 2 queued plus 1 in progress gives 3 waiting.
  EXPECT_EQ((UploadStats{2, 1}).Waiting(), 3);
}

}  // namespace
}  // namespace caldrix::rclonerc
