/*
 * Checks that EnsurePrivateDir and OpenPrivateAppend keep folders and files to the current user:
 * modes become 0700 and 0600, symbolic links are refused, and items owned by another user are
 * refused when the test runs as root and can create them.
 */
#include "core/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace caldrix {
namespace {

namespace fs = std::filesystem;

// Another local user in a shared folder: uid 65534 ("nobody").
constexpr uid_t kOtherUser = 65534;

class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("caldrix-private-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // lstat reports the link itself instead of its target, and only the permission bits are kept.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(PrivateFilesTest, FoldersAreThisUsersAlone) {
  const fs::path fresh = dir_ / "fresh";
  ASSERT_TRUE(EnsurePrivateDir(fresh.string()).has_value());
  EXPECT_EQ(Mode(fresh), 0700u);

  const fs::path wide = dir_ / "wide";
  fs::create_directory(wide);
  // A folder open to everyone is tightened back to 0700 instead of being refused.
  fs::permissions(wide, fs::perms::all);
  ASSERT_TRUE(EnsurePrivateDir(wide.string()).has_value());
  EXPECT_EQ(Mode(wide), 0700u);

  const fs::path target = dir_ / "target";
  fs::create_directory(target);
  fs::create_directory_symlink(target, dir_ / "link");
  // A folder path that is a symbolic link fails even though its target is an ordinary folder.
  const auto link = EnsurePrivateDir((dir_ / "link").string());
  ASSERT_FALSE(link.has_value());

  // The remaining checks need chown, so without root they are skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
  const fs::path foreign = dir_ / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
  const auto refused = EnsurePrivateDir(foreign.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("belongs to another user"), std::string::npos);
}

TEST_F(PrivateFilesTest, FilesAreOpenedWithoutLinksAndOwnedByThisUser) {
  const fs::path log = dir_ / "a.log";
  // A missing log file is created with mode 0600 and opened for appending.
  auto fd = OpenPrivateAppend(log.string());
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::write(*fd, "x", 1), 1);
  ::close(*fd);
  EXPECT_EQ(Mode(log), 0600u);

  // A planted link to one of the user's files must not be written through.
  const fs::path profile = dir_ / "profile";
  std::ofstream(profile) << "safe\n";
  fs::create_symlink(profile, dir_ / "b.log");
  // Opening through the link fails, and the target's content is left as it was.
  EXPECT_FALSE(OpenPrivateAppend((dir_ / "b.log").string()).has_value());
  std::ifstream in(profile);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "safe\n");

  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  const fs::path foreign = dir_ / "c.log";
  std::ofstream(foreign) << "";
  ASSERT_EQ(::chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
  // A file owned by another user is refused as well.
  EXPECT_FALSE(OpenPrivateAppend(foreign.string()).has_value());
}

}  // namespace
}  // namespace caldrix
