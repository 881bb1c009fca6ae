/*
 * Maps SMB and WebDAV shares in fallback mode, where LinuxManager mounts through gvfs on a private
 * D-Bus session and links a drive-letter folder under drivesRoot to the gvfs mount. SetUp starts
 * smbd, an rclone WebDAV server and then the gvfs session, and builds the manager with a recording
 * logger and a recording file manager. TearDown releases everything in reverse: it unmounts all
 * volumes, then drops the manager, the session and smbd, and finally stops rclone. The tests cover
 * letter offers, reads and writes both ways, rejected passwords, one gvfs mount shared by two
 * folders, and cleanup when the session ends.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/mount_support.hpp"
#include "support/process.hpp"
#include "osmanager/linux/linux_manager.hpp"
#include "support/gvfs_session.hpp"
#include "support/proc_scan.hpp"
#include "support/recording_logger.hpp"
#include "support/smb_server.hpp"

// Shares mapped without the mount daemon, through gio and gvfs on a private
// D-Bus session, against a real smbd and a real WebDAV server.
namespace caldrix::osmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WaitUntil;

// Counts the entries of `dir` without throwing; a folder that is missing or unreadable counts as
// 0, which is how gvfs's FUSE root reads once its mounts are gone.
std::size_t entriesIn(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

class LegacyMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp but TearDown still runs, so every member keeps a default that
    // TearDown checks (null manager, dav_ of -1, empty root_).
    if (const auto why = testing::GvfsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (const auto why = testing::SmbUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (process::lookPath("rclone").empty()) GTEST_SKIP() << "rclone (the WebDAV server) is missing";
    root_ = testing::MakeTempDir();
    // The servers start before the session so that they do not carry its mark.
    auto smb = testing::SmbServer::Start();
    ASSERT_TRUE(smb) << smb.error().Text();
    smb_ = std::move(*smb);
    davDir_ = root_ + "/dav";
    fs::create_directories(davDir_);
    const int port = testing::FreePort();
    // The user and password here must match the ones shares() hands out for the WebDAV server.
    dav_ = testing::Spawn({process::lookPath("rclone"), "serve", "webdav", davDir_, "--addr",
                           "127.0.0.1:" + std::to_string(port), "--user", "alice", "--pass",
                           "s3cret", "--config", ""},
                          {}, root_ + "/dav.log")
               .pid;
    // rclone needs a moment to bind; its log is printed if the port never answers within 20 s.
    ASSERT_TRUE(WaitUntil([&] { return testing::PortAnswers(port); }, 20s)) << ReadFile(root_ + "/dav.log");
    davUrl_ = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto session = testing::GvfsSession::Start();
    ASSERT_TRUE(session) << session.error().Text();
    session_ = std::move(*session);

    LinuxManagerOptions o;
    o.logger = &logger_;
    o.drivesRoot = root_ + "/drives";
    // The recording double logs each call the manager makes to open a folder; the first test
    // checks that the last call opened the new link.
    o.fileManager = files_;
    o.fallbackMode = true;
    o.sharedFoldersReason = "no FUSE daemon";
    manager_ = std::make_unique<LinuxManager>(o, osmanager::CommonSystemInfo{});
  }

  void TearDown() override {
    // Unmounting comes first, while the session and the servers it talks to still exist.
    if (manager_) manager_->UnmountAllWebDavVolume();
    manager_.reset();
    session_.reset();
    smb_.reset();
    if (dav_ > 0) {
      kill(dav_, SIGTERM);
      testing::WaitExit(dav_, 10s);
    }
    // root_ stays empty when SetUp skipped before the temporary folder was made.
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  // Only the Fake fields are filled; the tests pass nothing else to the mount call.
  static records::WDCCredentialStructure creds(const std::string& user, const std::string& pass) {
    records::WDCCredentialStructure c;
    c.FakeUsername = user;
    c.FakePassword = pass;
    return c;
  }
  // The letter without its colon names the link folder, so "K:" maps to drives/K.
  std::string drive(const std::string& letter) { return root_ + "/drives/" + letter; }
  std::string logged() {
    std::string out;
    for (const auto& e : logger_.Entries()) out += e.message + "\n";
    return out;
  }

  struct Share {
    std::string name, url, user, pass, dir;
  };
  // Both servers have the same shape, so each test runs once per protocol; `dir` is the server's
  // backing folder, which lets a test check content without going through the mount.
  std::vector<Share> shares() {
    return {{"smb", smb_->Url(), smb_->User(), smb_->Password(), smb_->ShareDir()},
            {"webdav", davUrl_, "alice", "s3cret", davDir_}};
  }

  testing::RecordingLogger logger_;
  std::shared_ptr<mounttest::RecordingFiles> files_ = std::make_shared<mounttest::RecordingFiles>();
  std::string root_, davDir_, davUrl_;
  pid_t dav_ = -1;
  std::unique_ptr<testing::SmbServer> smb_;
  std::unique_ptr<testing::GvfsSession> session_;
  std::unique_ptr<LinuxManager> manager_;
};

TEST_F(LegacyMountTest, DriveLinksToTheShareBothWaysAndUnmountUndoesIt) {
  // C: to J: are linked already, so K: is the first letter left: a linked K:
  // must then move the offer on to L:.
  fs::create_directories(root_ + "/drives");
  // Links C to J point at root_, so they all count as taken and K: is offered first.
  for (char c = 'C'; c < 'K'; ++c) fs::create_directory_symlink(root_, drive(std::string(1, c)));
  const auto before = manager_->FindNextAvailableDriveLetters(1);
  ASSERT_FALSE(before.error) << before.error->Text();
  ASSERT_EQ(before.drives.size(), 1u);
  ASSERT_EQ(before.drives.front(), "K:");
  for (const Share& s : shares()) {
    SCOPED_TRACE(s.name);
    std::ofstream(s.dir + "/seen.txt") << "from the " << s.name << " server";
    ASSERT_TRUE(manager_->MountWebDavVolume("uuid", "obj", {}, s.url, "Vol " + s.name,
                                            creds(s.user, s.pass), "K:", ""));
    const std::string link = drive("K");
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::read_symlink(link).string().starts_with(session_->GvfsRoot() + "/"))
        << fs::read_symlink(link);
    EXPECT_EQ(ReadFile(link + "/seen.txt"), "from the " + s.name + " server");
    {
      std::lock_guard lock(files_->mu);
      EXPECT_EQ(files_->calls.back(), "open " + link);
    }
    // value_or(false) turns an error from the query into a failed check.
    EXPECT_EQ(manager_->IsWebDAVMounted(s.url, "Vol").value_or(false), true);
    // The linked letter is taken.
    const auto next = manager_->FindNextAvailableDriveLetters(1);
    ASSERT_FALSE(next.error) << next.error->Text();
    ASSERT_EQ(next.drives.size(), 1u);
    EXPECT_EQ(next.drives.front(), "L:");

    std::ofstream(link + "/back.txt") << "through the drive";
    // gvfs uploads once the kernel hands it the closed file.
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(s.dir + "/back.txt") == "through the drive"; }, 30s));

    // The letter is given as lowercase "k" with no colon, and the K: mapping must still be found.
    ASSERT_TRUE(manager_->UnmountWebDavVolume("k"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    // gvfs's FUSE side drops the mount's folder a moment after gio returns.
    EXPECT_TRUE(WaitUntil([&] { return entriesIn(session_->GvfsRoot()) == 0; }, 10s))
        << entriesIn(session_->GvfsRoot());
    // value_or(true) makes an error fail this check as well.
    EXPECT_EQ(manager_->IsWebDAVMounted(s.url, "Vol").value_or(true), false);
    const auto freed = manager_->FindNextAvailableDriveLetters(1);
    ASSERT_FALSE(freed.error) << freed.error->Text();
    ASSERT_EQ(freed.drives.size(), 1u);
    // Once the link is removed, K: is offered again.
    EXPECT_EQ(freed.drives.front(), "K:");
  }
}

TEST_F(LegacyMountTest, WrongPasswordFailsAndLinksNothing) {
  for (const Share& s : shares()) {
    SCOPED_TRACE(s.name);
    // The rejected mount targets L:, and the checks below show that neither a link nor a gvfs
    // mount was left behind.
    auto st = manager_->MountWebDavVolume("uuid", "obj", {}, s.url, "Vol", creds(s.user, "wrong"),
                                          "L:", "");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("mount error: ")) << st.error().Text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(drive("L"))));
    EXPECT_EQ(entriesIn(session_->GvfsRoot()), 0u);
  }
}

// Two folders of one WebDAV server: gvfs shows one mount for both, which
// must outlive the first unmount.
TEST_F(LegacyMountTest, TwoFoldersOfOneServerShareOneMount) {
  fs::create_directories(davDir_ + "/a");
  fs::create_directories(davDir_ + "/b");
  std::ofstream(davDir_ + "/a/in-a.txt") << "a";
  std::ofstream(davDir_ + "/b/in-b.txt") << "b";
  const auto c = creds("alice", "s3cret");
  const auto a = manager_->MountWebDavVolume("u", "oa", {}, davUrl_ + "a/", "A", c, "M:", "");
  ASSERT_TRUE(a) << a.error().Text();
  const auto b = manager_->MountWebDavVolume("u", "ob", {}, davUrl_ + "b/", "B", c, "N:", "");
  ASSERT_TRUE(b) << b.error().Text();
  // Recorded only so a failure message can say how many mounts there were.
  const auto mounts = entriesIn(session_->GvfsRoot());
  EXPECT_EQ(ReadFile(drive("M") + "/in-a.txt"), "a");
  EXPECT_EQ(ReadFile(drive("N") + "/in-b.txt"), "b");

  // Removing M: must not unmount the gvfs mount that N: still uses.
  ASSERT_TRUE(manager_->UnmountWebDavVolume("M:"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(drive("M"))));
  EXPECT_EQ(ReadFile(drive("N") + "/in-b.txt"), "b");

  manager_->UnmountAllWebDavVolume();
  EXPECT_FALSE(fs::exists(fs::symlink_status(drive("N"))));
  // gvfsd-fuse drops an unmounted share from its view after gio returns.
  EXPECT_TRUE(WaitUntil([&] { return entriesIn(session_->GvfsRoot()) == 0; }, 10s))
      << entriesIn(session_->GvfsRoot()) << " of " << mounts << " mounts left; " << logged();
}

TEST_F(LegacyMountTest, EndingTheSessionLeavesNoProcessAndNoMount) {
  ASSERT_TRUE(manager_->MountWebDavVolume("u", "o", {}, smb_->Url(), "S",
                                          creds(smb_->User(), smb_->Password()), "P:", ""));
  // The mark is set in the environment of every process the session starts, and the mounts live
  // under its runtime folder; both are read before the session goes away.
  const std::string mark = session_->BusMark();
  const std::string runtime = session_->RuntimeDir();
  EXPECT_FALSE(testing::ProcessesWithEnvironment(mark).empty());
  ASSERT_FALSE(mounttest::MountsUnder(runtime).empty());
  // Without its bus, gio could only fail (or start a bus of its own): drop
  // the manager's records instead of unmounting.
  manager_.reset();
  session_.reset();
  // Ending the session must stop every process that carries its mark and remove every mount under
  // its runtime folder.
  EXPECT_TRUE(testing::ProcessesWithEnvironment(mark).empty());
  EXPECT_TRUE(mounttest::MountsUnder(runtime).empty());
}

}  // namespace
}  // namespace caldrix::osmanager
