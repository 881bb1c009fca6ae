/*
 * Tests the client certificate lookup. findCertPair picks, within one folder, the first .crt and
 * the first .key file in name order. GetClientCert tries a list of folders and returns the first
 * one that holds both files. EnsureAppConfigDir creates the per-user folder. Each test gets its
 * own temporary directory, and XDG_CONFIG_HOME is pointed at its config subfolder, so every
 * config-based folder the code searches or creates lands inside that directory; TearDown removes
 * the whole tree.
 */
#include "portal/client_cert.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/command.hpp"
#include "records/share_url.hpp"

namespace caldrix::portal {
namespace {

namespace fs = std::filesystem;

class ClientCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus the test's name keeps separate tests and parallel runs of the binary
    // from sharing one folder.
    tmp_ = fs::temp_directory_path() / ("cert-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Only tmp_ itself is created here; the config subfolder named in XDG_CONFIG_HOME exists only
    // once a test touches files in it, so the not-found test sees no config folders at all.
    fs::create_directories(tmp_);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Each named file gets the single byte "x"; only the names matter to the lookup.
  void Touch(const fs::path& dir, const std::vector<std::string>& names) {
    fs::create_directories(dir);
    for (const auto& n : names) std::ofstream(dir / n) << "x";
  }

  fs::path tmp_;
};

TEST_F(ClientCertTest, FindCertPairTakesTheFirstOfEachEndingInNameOrder) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string wantCert;
    std::string wantKey;
  };
  // In order, the cases show: a.crt beats b.crt by name; "CLIENT.CRT" is not taken, so the ending
  // must match in lower case; a lone cert leaves the key empty; a directory named a.crt is not a
  // cert; an empty folder gives nothing.
  const std::vector<Case> cases = {
      {{"b.crt", "a.crt", "z.key"}, {}, "a.crt", "z.key"},
      {{"CLIENT.CRT", "client.key"}, {}, "", "client.key"},
      {{"only.crt"}, {}, "only.crt", ""},
      {{"k.key"}, {"a.crt"}, "", "k.key"},
      {{}, {}, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = tmp_ / ("case" + std::to_string(n++));
    Touch(dir, c.files);
    for (const auto& d : c.dirs) fs::create_directories(dir / d);
    // The pair holds bare file names such as "a.crt", not paths.
    const CertPair pair = findCertPair(dir.string());
    EXPECT_EQ(pair.cert, c.wantCert) << dir;
    EXPECT_EQ(pair.key, c.wantKey) << dir;
  }
  // A folder that does not exist yields an empty pair rather than an error.
  EXPECT_TRUE(findCertPair((tmp_ / "missing").string()).cert.empty());
}

TEST_F(ClientCertTest, TheFirstFolderWithAWholePairWins) {
  const fs::path primary = tmp_ / "config" / "CaldrixClient";
  const fs::path secondary = tmp_ / "config" / "caldrix-client";
  Touch(primary, {"client.crt"});  // half a pair is passed over
  Touch(secondary, {"s.crt", "s.key"});
  // With true the result holds full paths into the folder; the call below passes false and gets
  // bare file names.
  auto pair = GetClientCert("production", true);
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->cert, (secondary / "s.crt").string());
  EXPECT_EQ(pair->key, (secondary / "s.key").string());

  // Once the primary folder holds a whole pair it wins over the secondary, so the folder's place
  // in the search order decides, not which folder was filled first.
  Touch(primary, {"client.key"});
  pair = GetClientCert("production", false);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->cert, "client.crt");
  EXPECT_EQ(pair->key, "client.key");
}

TEST_F(ClientCertTest, NotFoundNamesEveryFolderSearched) {
  // In production the executable's own folder is searched first, then the two config folders; the
  // message lists them in that order, space separated, inside brackets.
  auto exe = process::ExecutablePath();
  ASSERT_TRUE(exe);
  auto pair = GetClientCert("production", true);
  ASSERT_FALSE(pair);
  const std::string cfg = (tmp_ / "config").string();
  EXPECT_EQ(pair.error().Text(), "client cert or key not found in any of [" +
                                     fs::path(*exe).parent_path().string() + " " + cfg +
                                     "/CaldrixClient " + cfg + "/caldrix-client]");
}

TEST_F(ClientCertTest, DevLooksOnlyBelowTheWorkingDirectory) {
  // The config folder holds a whole pair, yet the dev lookup must not find it.
  Touch(tmp_ / "config" / "CaldrixClient", {"c.crt", "c.key"});
  const fs::path oldCwd = fs::current_path();
  // The working directory is restored before any ASSERT runs, so a failure cannot leave the
  // process inside tmp_, which TearDown deletes.
  fs::current_path(tmp_);
  auto missing = GetClientCert("dev", true);
  // build/linux below the working directory is the one folder dev searches, as the not-found
  // message lists only that folder.
  Touch(tmp_ / "build" / "linux", {"d.crt", "d.key"});
  auto found = GetClientCert("dev", true);
  fs::current_path(oldCwd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "client cert or key not found in any of [" + (tmp_ / "build" / "linux").string() + "]");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->cert, (tmp_ / "build" / "linux" / "d.crt").string());
}

TEST_F(ClientCertTest, EnsureAppConfigDirCreatesAnOwnerOnlyFolder) {
  auto dir = EnsureAppConfigDir();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, (tmp_ / "config" / "CaldrixClient").string());
  // Only the owner's read, write and execute bits may be set; group and other get nothing.
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // A link put where the folder belongs is refused, not followed.
  fs::remove_all(*dir);
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", *dir);
  auto linked = EnsureAppConfigDir();
  ASSERT_FALSE(linked);
  // The refusal is reported as a failure to open the folder.
  EXPECT_TRUE(linked.error().Text().starts_with("open folder ")) << linked.error().Text();
}

}  // namespace
}  // namespace caldrix::portal
