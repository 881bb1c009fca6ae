/*
 * Checks how a daemon cache folder is scanned. PendingUploadsIn lists the files whose state under
 * vfsMeta has "Dirty" set to true and whose copy still exists under vfs.
 * RescueUnreadableCacheFiles copies out the files whose state cannot be read as a JSON object.
 * Each test gets a fresh temporary folder from NewFolder, fills it through Put, and loses it in
 * TearDown. Results are compared as sets of "remote|path" strings, so the order of the scan does
 * not matter.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "rclonerc/cache_rescue.hpp"

namespace caldrix::rclonerc {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in the buffer itself, so on success dir holds the real
// folder name; on failure an empty string comes back.
std::string NewFolder() {
  std::string dir = (fs::temp_directory_path() / "caldrix-cache-XXXXXX").string();
  return ::mkdtemp(dir.data()) != nullptr ? dir : std::string();
}

// A daemon cache folder: a copy under vfs/ and its state under vfsMeta/.
class CacheStateTest : public ::testing::Test {
 protected:
  // The first component of rel is the remote name and the rest is the file's path inside it. The
  // data copy holds "copy of " plus rel, which the rescue test later reads back.
  void Put(const std::string& rel, const std::string& state, bool withCopy = true) {
    const fs::path meta = fs::path(cache_) / "vfsMeta" / rel;
    fs::create_directories(meta.parent_path());
    std::ofstream(meta) << state;
    if (!withCopy) return;
    const fs::path data = fs::path(cache_) / "vfs" / rel;
    fs::create_directories(data.parent_path());
    std::ofstream(data) << "copy of " << rel;
  }
  void TearDown() override { fs::remove_all(cache_); }

  // gtest builds a new fixture for each test, so each test gets its own folder.
  std::string cache_ = NewFolder();
};

// Joins remote and path with "|" so that one set comparison checks both members.
std::set<std::string> Paths(const std::vector<RescuedFile>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.remote + "|" + f.path);
  return out;
}

TEST_F(CacheStateTest, PendingUploadsAreTheDirtyCopiesOnly) {
  Put("sf_a/report.txt", R"({"Size": 3, "Dirty": true})");
  Put("sf_a/deep/in/folder.txt", R"({"Dirty": true})");
  Put("sf_a/uploaded.txt", R"({"Size": 3, "Dirty": false})");
  // A missing flag, a non-boolean flag, a state with no data copy and truncated JSON each keep a
  // file out of the pending list.
  Put("sf_b/no-flag.txt", R"({"Size": 3})");
  Put("sf_b/odd-flag.txt", R"({"Dirty": "yes"})");
  Put("sf_b/gone-copy.txt", R"({"Dirty": true})", /*withCopy=*/false);
  Put("sf_b/cut-short.txt", R"({"Dirty": tr)");
  // A link is never followed, whatever it names.
  fs::create_symlink(fs::path(cache_) / "vfsMeta/sf_a/report.txt", fs::path(cache_) / "vfsMeta/sf_b/link.txt");

  const auto pending = PendingUploadsIn(cache_);
  // Only the two copies whose Dirty is true are listed. The deep file keeps its subfolders in its
  // path relative to the remote, and the link is not listed.
  EXPECT_EQ(Paths(pending), (std::set<std::string>{"sf_a|report.txt", "sf_a|deep/in/folder.txt"}));
  for (const auto& f : pending) {
    EXPECT_EQ(f.keptAt, (fs::path(cache_) / "vfs" / f.remote / f.path).string());
    EXPECT_TRUE(fs::is_regular_file(f.keptAt));
  }
  // A cache folder that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(PendingUploadsIn(cache_ + "/missing").empty());
}

TEST_F(CacheStateTest, OnlyUnreadableStatesAreRescuedAndPendingOnesStay) {
  Put("sf_a/pending.txt", R"({"Dirty": true})");
  Put("sf_a/cut-short.txt", R"({"Dirty": tr)");
  Put("sf_a/not-an-object.txt", R"([1, 2])");
  // The rescue folder lies inside cache_, so TearDown removes it as well.
  const std::string rescue = cache_ + "/rescued";

  const auto rescued = RescueUnreadableCacheFiles(cache_, rescue);
  EXPECT_EQ(Paths(rescued), (std::set<std::string>{"sf_a|cut-short.txt", "sf_a|not-an-object.txt"}));
  for (const auto& f : rescued) {
    std::ifstream in(f.keptAt);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Each rescued file holds the data copy written by Put, not the broken state text.
    EXPECT_EQ(text, "copy of sf_a/" + f.path);
  }
  // Rescue leaves the readable pending file in place, so it is still listed afterwards.
  EXPECT_EQ(Paths(PendingUploadsIn(cache_)), (std::set<std::string>{"sf_a|pending.txt"}));
}

}  // namespace
}  // namespace caldrix::rclonerc
