#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/mount_support.hpp"
#include "core/text.hpp"
#include "support/process.hpp"
#include "osmanager/linux/linux_manager.hpp"
#include "rclonerc/daemon.hpp"
#include "support/proc_scan.hpp"
#include "support/recording_logger.hpp"
#include "support/smb_server.hpp"

namespace caldrix::osmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mounttest::MountsUnder;
using testing::ReadFile;

// A missing or unreadable dir yields an empty set, because the error code is taken and never
// checked.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A private smbd and a manager in native mode mounting its share through the
// real mount daemon on FUSE.
class SmbMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mounttest::FuseUsable()) GTEST_SKIP() << "/dev/fuse, fusermount3 or rclone not usable here";
    if (const auto why = testing::SmbUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto server = testing::SmbServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    smb_ = std::move(*server);
    root_ = testing::MakeTempDir();
    LinuxManagerOptions o;
    o.logger = &logger_;
    o.drivesRoot = root_ + "/drives";
    o.cacheDir = root_ + "/cache";
    o.rclonePath = process::lookPath("rclone");
    o.fileManager = std::make_shared<mounttest::RecordingFiles>();
    manager_ = std::make_unique<LinuxManager>(o, osmanager::CommonSystemInfo{});
  }

  // The daemon's pid is read before the manager is reset, since only the manager can give it.
  // Mounts are ended and any left over are detached before the root is removed, so no live FUSE
  // mount sits under the deleted folders. The test then waits up to 15s for that daemon to exit.
  void TearDown() override {
    pid_t daemonPid = -1;
    if (manager_) {
      if (auto* d = manager_->DaemonForTesting()) daemonPid = d->Pid();
      manager_->UnmountAllWebDavVolume();
    }
    manager_.reset();
    mounttest::DetachMountsUnder(root_);
    if (daemonPid > 0) {
      EXPECT_TRUE(testing::WaitUntil([&] { return !testing::ProcessRunning(daemonPid); }, 15s));
    }
    smb_.reset();
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  // A 1s write-back and a 1s directory cache keep uploads and listings well within the tests'
  // waits.
  records::WDCCredentialStructure creds(const std::string& password) {
    records::WDCCredentialStructure c;
    c.FakeUsername = smb_->User();
    c.FakePassword = password;
    c.VfsCacheMode = "writes";
    c.VfsWriteBack = "1s";
    c.DirCacheTime = "1s";
    return c;
  }
  // Matches the drivesRoot given to the manager in SetUp, so "S" maps to <root>/drives/S.
  std::string drive(const std::string& letter) { return root_ + "/drives/" + letter; }

  testing::RecordingLogger logger_;
  std::unique_ptr<testing::SmbServer> smb_;
  std::string root_;
  std::unique_ptr<LinuxManager> manager_;
};

TEST_F(SmbMountTest, FileWrittenThroughTheDriveLandsInTheSharesFolder) {
  struct Case {
    std::string letter, urlPath, folder;
  };
  // The share's root, and a folder below it named in the URL.
  const std::vector<Case> cases = {{"S", "", ""}, {"T", "/team/docs", "team/docs"}};
  // The folder must exist on the server before drive T can mount it. Because it sits under the
  // share's root, the root case also expects a "team" entry.
  fs::create_directories(smb_->ShareDir() + "/team/docs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter);
    const std::string folder = smb_->ShareDir() + (c.folder.empty() ? "" : "/" + c.folder);
    std::ofstream(folder + "/existing.txt") << "already there";
    const std::string url = smb_->Url() + c.urlPath;
    ASSERT_TRUE(manager_->MountWebDavVolume("uuid-" + c.letter, "obj-" + c.letter, {}, url,
                                            "Share " + c.letter, creds(smb_->Password()),
                                            c.letter + ":", ""));
    const auto mounts = MountsUnder(drive(c.letter));
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].fsType, "fuse.rclone");
    EXPECT_EQ(manager_->IsWebDAVMounted(url, "Share " + c.letter).value_or(false), true);
    EXPECT_EQ(ReadFile(drive(c.letter) + "/existing.txt"), "already there");

    std::ofstream(drive(c.letter) + "/report.txt") << "written on drive " << c.letter;
    // The drain before the unmount carries the pending upload to the server.
    ASSERT_TRUE(manager_->UnmountWebDavVolume(text::ToLower(c.letter)));
    EXPECT_EQ(ReadFile(folder + "/report.txt"), "written on drive " + c.letter);
    std::set<std::string> expected = {"existing.txt", "report.txt"};
    if (c.folder.empty()) expected.insert("team");
    // No stray full-width dot folder from the name encoding.
    EXPECT_EQ(namesIn(folder), expected);
    EXPECT_TRUE(MountsUnder(drive(c.letter)).empty());
    // value_or(true) makes a failed query count as still mounted, so the check fails rather than
    // passing silently.
    EXPECT_EQ(manager_->IsWebDAVMounted(url, "Share " + c.letter).value_or(true), false);
  }
}

// The error text must start with "mount error: " and carry the server's own logon reason. The
// drive folder must have no mount, and the share must not be reported as mounted.
TEST_F(SmbMountTest, WrongPasswordFailsTheMountWithTheServersReason) {
  auto st = manager_->MountWebDavVolume("uuid-1", "obj-1", {}, smb_->Url(), "Share", creds("wrong"),
                                        "U:", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("mount error: ")) << st.error().Text();
  EXPECT_NE(st.error().Text().find("logon is invalid"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(MountsUnder(drive("U")).empty());
  EXPECT_EQ(manager_->IsWebDAVMounted(smb_->Url(), "Share").value_or(true), false);
}

TEST(SmbServerFixture, StopEndsEveryProcessOfTheServer) {
  if (const auto why = testing::SmbUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto server = testing::SmbServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const std::string mark = (*server)->ShareDir();
  // The config file sits beside the share folder: a share dir of <tmp>/share gives <tmp>/smb.conf.
  // Its path is the argument used to find every server process.
  const std::string conf = fs::path(mark).parent_path().string() + "/smb.conf";
  const int port = (*server)->Port();
  EXPECT_NE(port, 445);
  EXPECT_EQ((*server)->Url(), "smb://127.0.0.1:" + std::to_string(port) + "/share");
  EXPECT_FALSE(testing::ProcessesWithArgument(conf).empty());
  server->reset();
  EXPECT_TRUE(testing::ProcessesWithArgument(conf).empty());
  EXPECT_FALSE(testing::PortAnswers(port));
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace caldrix::osmanager
