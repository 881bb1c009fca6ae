#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include "support/mount_support.hpp"
#include "support/process.hpp"
#include "support/proc_scan.hpp"
#include "core/text.hpp"
#include "rclonerc/cache_rescue.hpp"
#include "core/command.hpp"
#include "osmanager/linux/linux_manager.hpp"
#include "osmanager/linux/mountinfo.hpp"
#include "rclonerc/daemon.hpp"
#include "rclonerc/rc_http.hpp"
#include "support/recording_logger.hpp"
#include "test_ca.hpp"  // the simulator's CA

namespace caldrix::osmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WaitUntil;

using mounttest::FuseUsable;
using mounttest::MountsUnder;

// A WebDAV share on loopback (rclone serve webdav behind a header-recording
// proxy), a drives root and a cache folder of its own, and a manager in
// native mode. Everything is taken down in TearDown, failed or not.
class MountTest : public ::testing::Test {
 protected:
  // Device details the manager reports, easy to find in a command line.
  static constexpr const char* kOsUuid = "4c1d0e2a-uuid-of-this-device";
  static constexpr const char* kUserName = "user-name-of-this-device";

  struct Fired {
    std::string kind, uuid, objId, path, message;
  };

  void SetUp() override {
    if (!FuseUsable()) GTEST_SKIP() << "/dev/fuse, fusermount3 or rclone not usable here";
    root_ = testing::MakeTempDir();
    share_ = root_ + "/share";
    control_ = root_ + "/control";
    fs::create_directories(share_);
    fs::create_directories(control_);
    const int backend = testing::FreePort();
    server_ = testing::Spawn({process::lookPath("rclone"), "serve", "webdav", share_, "--addr",
                              "127.0.0.1:" + std::to_string(backend), "--user", "alice", "--pass",
                              "s3cret", "--config", ""},
                             {}, root_ + "/server.log")
                  .pid;
    proxyPort_ = testing::FreePort();
    proxy_ = testing::Spawn({process::lookPath("python3"), CALDRIX_WEBDAV_PROXY,
                             std::to_string(proxyPort_), std::to_string(backend), control_},
                            {}, root_ + "/proxy.log")
                 .pid;
    ASSERT_TRUE(WaitUntil([&] { return testing::PortAnswers(backend) && testing::PortAnswers(proxyPort_); }, 20s))
        << ReadFile(root_ + "/server.log") << ReadFile(root_ + "/proxy.log");
    url_ = "http://127.0.0.1:" + std::to_string(proxyPort_) + "/";
    manager_ = NewManager();
  }

  std::unique_ptr<LinuxManager> NewManager() {
    LinuxManagerOptions o;
    o.logger = &logger_;
    o.drivesRoot = root_ + "/drives";
    o.cacheDir = root_ + "/cache";
    o.rclonePath = process::lookPath("rclone");
    o.fileManager = files_;
    osmanager::CommonSystemInfo info;
    info.OSName = "Test OS";
    info.OSUUUID = kOsUuid;
    info.Username = kUserName;
    auto m = std::make_unique<LinuxManager>(o, info);
    m->SetErrorCallback([this](const std::string& k, const std::string& u, const std::string& i,
                               const std::string& p, const std::string& msg) {
      std::lock_guard lock(firedMu_);
      fired_.push_back({k, u, i, p, msg});
    });
    return m;
  }

  void TearDown() override {
    if (manager_) manager_->UnmountAllWebDavVolume();
    manager_.reset();
    mounttest::DetachMountsUnder(root_);
    for (pid_t pid : {proxy_, server_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        testing::WaitExit(pid, 10s);
      }
    }
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  records::WDCCredentialStructure creds(std::string pass = "s3cret") {
    records::WDCCredentialStructure c;
    c.FakeUsername = "alice";
    c.FakePassword = std::move(pass);
    c.VfsCacheMode = "writes";
    c.VfsWriteBack = "1s";
    c.DirCacheTime = "1s";
    return c;
  }

  std::string drive(const std::string& letter) { return root_ + "/drives/" + letter; }
  // What the cache folder holds and what the daemon said about files: for
  // a failure's message.
  std::string CacheAndLog() {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_ + "/cache", ec)) {
      out += e.path().string() + "\n";
    }
    for (const auto& e : logger_.Entries()) {
      if (e.message.find("vfs") != std::string::npos || e.message.find("[rclone rcd]") != std::string::npos) {
        out += e.message + "\n";
      }
    }
    return out;
  }
  std::vector<Fired> fired() {
    std::lock_guard lock(firedMu_);
    return fired_;
  }

  testing::RecordingLogger logger_;
  std::shared_ptr<mounttest::RecordingFiles> files_ = std::make_shared<mounttest::RecordingFiles>();
  std::string root_, share_, control_, url_;
  int proxyPort_ = 0;
  pid_t server_ = -1, proxy_ = -1;
  std::unique_ptr<LinuxManager> manager_;
  std::mutex firedMu_;
  std::vector<Fired> fired_;
};

TEST_F(MountTest, WrittenFileReachesTheServerWithTheSecretAndDrainsBeforeUnmount) {
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-1", "obj-1", {}, url_, "Team Docs", creds(), "C:",
                                          "sekret-1"));
  // The drive letter is taken now: its folder is a FUSE mount of our remote.
  auto mounts = MountsUnder(drive("C"));
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].fsType, "fuse.rclone");
  const auto free = manager_->FindNextAvailableDriveLetters(2);
  EXPECT_FALSE(free.error);
  EXPECT_EQ(free.drives, (std::vector<std::string>{"D:", "E:"}));
  EXPECT_EQ(manager_->IsWebDAVMounted(url_, "Team Docs").value_or(false), true);
  EXPECT_EQ(manager_->IsWebDAVMounted(url_, "Other").value_or(true), false);
  {
    std::lock_guard lock(files_->mu);
    EXPECT_EQ(files_->calls, (std::vector<std::string>{"open " + drive("C")}));
  }

  std::ofstream(drive("C") + "/hello.txt") << "hello through the drive";
  // Unmounting right away must not lose the pending upload.
  ASSERT_TRUE(manager_->UnmountWebDavVolume("c"));
  EXPECT_EQ(ReadFile(share_ + "/hello.txt"), "hello through the drive");
  EXPECT_TRUE(MountsUnder(drive("C")).empty());
  EXPECT_EQ(manager_->IsWebDAVMounted(url_, "Team Docs").value_or(true), false);
  EXPECT_GE(logger_.Count("[rclone rcd] drain complete for Team Docs"), 1);
  const std::string requests = ReadFile(control_ + "/requests.log");
  EXPECT_NE(requests.find("PUT /hello.txt sekret-1"), std::string::npos) << requests;
}

// The device's details reach the share with every request, yet no other
// local user can read them from the daemon's command line (ps).
TEST_F(MountTest, TheDevicesDetailsGoToTheShareButNotOnTheCommandLine) {
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-1", "obj-1", {}, url_, "Team Docs", creds(), "C:", "sekret-1"));
  const pid_t pid = manager_->DaemonForTesting()->Pid();
  ASSERT_GT(pid, 0);
  const std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  ASSERT_FALSE(cmdline.empty());
  for (const std::string& detail : {std::string(kOsUuid), std::string(kUserName), std::string("Test OS"),
                                    std::string("--header"), std::string("x-os-")}) {
    EXPECT_EQ(cmdline.find(detail), std::string::npos) << detail;
  }
  std::ofstream(drive("C") + "/details.txt") << "with headers";
  ASSERT_TRUE(manager_->UnmountWebDavVolume("c"));
  const std::string requests = ReadFile(control_ + "/requests.log");
  EXPECT_NE(requests.find("PUT /details.txt sekret-1 os-uuid=" + std::string(kOsUuid)), std::string::npos)
      << requests;
}

// Whether a share is mounted is the system's answer: a drive that another
// daemon mounted counts, one that vanished under our daemon does not.
TEST_F(MountTest, MountedSharesAreSeenInTheSystemsTableWhoeverMountedThem) {
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-1", "obj-1", {}, url_, "Team Docs", creds(), "C:", ""));
  auto other = NewManager();  // no daemon of its own
  EXPECT_EQ(other->IsWebDAVMounted(url_, "Team Docs").value_or(false), true);
  EXPECT_EQ(other->IsWebDAVMounted(url_, "Team").value_or(true), false);
  EXPECT_EQ(other->FindNextAvailableDriveLetters(1).drives, (std::vector<std::string>{"D:"}));

  // Taken away behind the daemon's back: its records still hold the drive.
  const auto detached = process::execCommandCombinedOutput({"fusermount3", "-u", "-z", drive("C")});
  ASSERT_TRUE(detached.status) << detached.output;
  ASSERT_EQ(manager_->DaemonForTesting()->Mounts().size(), 1u);
  EXPECT_EQ(manager_->IsWebDAVMounted(url_, "Team Docs").value_or(true), false);
  EXPECT_EQ(manager_->FindNextAvailableDriveLetters(1).drives, (std::vector<std::string>{"C:"}));
}

// A share behind mutual TLS: it takes only clients with a certificate of its
// CA. The pair the host layer is given reaches the mount daemon; without
// it the same mount fails.
TEST_F(MountTest, AShareRequiringAClientCertificateMountsWithTheHostsPair) {
  const std::string pki = root_ + "/pki";
  fs::create_directories(pki);
  auto ca = portalsim::MakeCA("share test CA");
  ASSERT_TRUE(ca);
  auto server = portalsim::IssueCert(*ca, "localhost", {"IP:127.0.0.1"}, portalsim::Usage::Server);
  auto client = portalsim::IssueCert(*ca, "workstation", {}, portalsim::Usage::Client);
  ASSERT_TRUE(server && client);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"ca.crt", ca->cert},         {"server.crt", server->cert}, {"server.key", server->key},
      {"client.crt", client->cert}, {"client.key", client->key}};
  for (const auto& [name, pem] : files) std::ofstream(pki + "/" + name) << pem;
  const int port = testing::FreePort();
  const pid_t tlsServer =
      testing::Spawn({process::lookPath("rclone"), "serve", "webdav", share_, "--addr", "127.0.0.1:" + std::to_string(port),
                      "--cert", pki + "/server.crt", "--key", pki + "/server.key", "--client-ca",
                      pki + "/ca.crt", "--user", "alice", "--pass", "s3cret", "--config", ""},
                     {}, root_ + "/tls-server.log")
          .pid;
  struct EndServer {
    pid_t pid;
    ~EndServer() {
      kill(pid, SIGTERM);
      testing::WaitExit(pid, 10s);
    }
  } endServer{tlsServer};
  ASSERT_TRUE(WaitUntil([&] { return testing::PortAnswers(port); }, 20s)) << ReadFile(root_ + "/tls-server.log");
  std::ofstream(share_ + "/inside.txt") << "behind mutual TLS";
  // The daemons trust the test CA as the client's children would.
  const char* oldTrust = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> savedTrust = oldTrust ? std::optional<std::string>(oldTrust) : std::nullopt;
  ::setenv("SSL_CERT_FILE", (pki + "/ca.crt").c_str(), 1);
  struct RestoreTrust {
    std::optional<std::string> saved;
    ~RestoreTrust() {
      if (saved) ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
      else ::unsetenv("SSL_CERT_FILE");
    }
  } restoreTrust{savedTrust};
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

  auto refused = manager_->MountWebDavVolume("uuid-1", "obj-1", {}, url, "Secure", creds(), "G:", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("mount error: ")) << refused.error().Text();
  EXPECT_TRUE(MountsUnder(drive("G")).empty());

  LinuxManagerOptions o;
  o.logger = &logger_;
  o.drivesRoot = root_ + "/drives";
  o.cacheDir = root_ + "/cache-mtls";
  o.rclonePath = process::lookPath("rclone");
  o.fileManager = files_;
  o.clientCert = {pki + "/client.crt", pki + "/client.key"};
  LinuxManager withCert(o, {});
  const auto mounted = withCert.MountWebDavVolume("uuid-2", "obj-2", {}, url, "Secure", creds(), "H:", "");
  ASSERT_TRUE(mounted) << mounted.error().Text();
  EXPECT_EQ(ReadFile(drive("H") + "/inside.txt"), "behind mutual TLS");
  EXPECT_EQ(withCert.IsWebDAVMounted(url, "Secure").value_or(false), true);
  const std::string cmdline = ReadFile("/proc/" + std::to_string(withCert.DaemonForTesting()->Pid()) + "/cmdline");
  EXPECT_NE(cmdline.find(pki + "/client.crt"), std::string::npos);
  withCert.UnmountAllWebDavVolume();
  EXPECT_TRUE(MountsUnder(drive("H")).empty());
}

TEST_F(MountTest, WrongPasswordFailsTheMountWithTheServersReason) {
  auto st = manager_->MountWebDavVolume("uuid-1", "obj-1", {}, url_, "Docs", creds("wrong"), "D:", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("mount error: ")) << st.error().Text();
  EXPECT_NE(st.error().Text().find("401"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(MountsUnder(drive("D")).empty());
  // A later mount with the right password works on the same daemon.
  EXPECT_TRUE(manager_->MountWebDavVolume("uuid-1", "obj-1", {}, url_, "Docs", creds(), "D:", ""));
}

TEST_F(MountTest, RefusedUploadIsReportedForTheMountHoldingTheFile) {
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-a", "obj-a", {}, url_, "A", creds(), "E:", "s"));
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-b", "obj-b", {}, url_, "B", creds(), "F:", "s"));
  std::ofstream(control_ + "/deny_put") << "1";
  std::ofstream(drive("F") + "/refused.txt") << "no";
  ASSERT_TRUE(WaitUntil([&] { return !fired().empty(); }, 60s));
  const auto f = fired().front();
  EXPECT_EQ(f.kind, "webdav_upload_error");
  EXPECT_EQ(f.uuid, "uuid-b");
  EXPECT_EQ(f.objId, "obj-b");
  EXPECT_EQ(f.path, "refused.txt");
  EXPECT_NE(f.message.find("403"), std::string::npos) << f.message;
  fs::remove(control_ + "/deny_put");
}

// A share slow to take uploads: the drive's files wait, and the daemon's own
// statistics say how many and that one is on its way, until the share
// takes them.
TEST_F(MountTest, FilesWaitingForASlowShareAreCountedUntilTheyArrive) {
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-s", "obj-s", {}, url_, "Slow", creds(), "G:", "s"));
  const auto waiting = [&] { return manager_->PendingUploads("G:"); };
  ASSERT_TRUE(waiting().has_value()) << CacheAndLog();
  EXPECT_EQ(waiting()->Waiting(), 0);

  std::ofstream(control_ + "/hold_put") << "1";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::ofstream(drive("G") + "/" + name) << name;
  // Written back after a second, each upload then hangs at the share.
  EXPECT_TRUE(WaitUntil([&] {
    const auto w = waiting();
    return w && w->Waiting() == 3 && w->inProgress >= 1;
  }, 30s)) << CacheAndLog();
  EXPECT_FALSE(fs::exists(share_ + "/a.txt"));

  fs::remove(control_ + "/hold_put");
  EXPECT_TRUE(WaitUntil([&] {
    const auto w = waiting();
    return w && w->Waiting() == 0;
  }, 30s)) << CacheAndLog();
  EXPECT_EQ(ReadFile(share_ + "/c.txt"), "c.txt");
  // A drive that is not ours, or no drive at all, has nothing to say.
  EXPECT_FALSE(manager_->PendingUploads("Q:"));
  EXPECT_FALSE(manager_->PendingUploads("not a drive"));
}

TEST_F(MountTest, OneChildForConcurrentStartsAndANewOneAfterItDies) {
  rclonerc::Daemon d({process::lookPath("rclone"), &logger_, {}, root_ + "/cache2", {}, {}});
  auto a = std::async(std::launch::async, [&] { return d.EnsureStarted({}); });
  auto b = std::async(std::launch::async, [&] { return d.EnsureStarted({}); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(logger_.Count("[rclone rcd] daemon ready on"), 1);
  const pid_t first = d.Pid();
  ASSERT_GT(first, 0);
  // The rc password is not on the command line.
  const std::string cmdline = ReadFile("/proc/" + std::to_string(first) + "/cmdline");
  EXPECT_EQ(cmdline.find("--rc-pass"), std::string::npos);
  // A terminal's Ctrl+C goes to our process group, not to the daemon's.
  EXPECT_EQ(getpgid(first), first);
  EXPECT_NE(getpgid(first), getpgid(0));

  kill(first, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !d.Running(); }, 10s));
  ASSERT_TRUE(d.EnsureStarted({}));
  const pid_t second = d.Pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(testing::ProcessRunning(second));

  d.UnmountAllAndQuit();
  EXPECT_FALSE(d.Running());
  EXPECT_TRUE(WaitUntil([&] { return !testing::ProcessRunning(second); }, 15s));
  EXPECT_FALSE(d.rc("rc/noop", {}, 1s)) << "no address after quit";
}

TEST_F(MountTest, BadCustomParametersAreDroppedForTheStart) {
  rclonerc::Daemon d({process::lookPath("rclone"), &logger_, {}, root_ + "/cache3", {}, {}});
  rclonerc::Seed seed;
  seed.CustomParams = {"--no-such-flag-here"};
  ASSERT_TRUE(d.EnsureStarted(seed));
  EXPECT_EQ(logger_.Count("[rclone rcd] start with SharedFolderCustomParams failed"), 1);
  EXPECT_TRUE(d.Running());
  d.UnmountAllAndQuit();
}

TEST_F(MountTest, UnmountAllLeavesNoMountAndNoProcess) {
  ASSERT_TRUE(manager_->MountWebDavVolume("u", "o1", {}, url_, "One", creds(), "G:", ""));
  ASSERT_TRUE(manager_->MountWebDavVolume("u", "o2", {}, url_, "Two", creds(), "H:", ""));
  const pid_t pid = manager_->DaemonForTesting()->Pid();
  manager_->UnmountAllWebDavVolume();
  EXPECT_TRUE(MountsUnder(root_ + "/drives").empty());
  EXPECT_TRUE(WaitUntil([&] { return !testing::ProcessRunning(pid); }, 15s));
}

// A daemon that dies leaves its drives as dead FUSE mounts (ENOTCONN), which
// would keep the share "already mounted" and the letter taken. They are
// detached as soon as the death is noticed, and the share mounts again on a
// new daemon in the same run.
TEST_F(MountTest, ADaemonThatDiesHasItsMountsDetachedAndTheShareMountsAgain) {
  ASSERT_TRUE(manager_->MountWebDavVolume("u", "o1", {}, url_, "One", creds(), "G:", ""));
  const pid_t pid = manager_->DaemonForTesting()->Pid();
  ASSERT_EQ(MountsUnder(root_ + "/drives").size(), 1u);
  kill(pid, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return MountsUnder(root_ + "/drives").empty(); }, 10s))
      << "a dead mount is left at " << drive("G");
  // The record follows the detach: the mount may be gone a moment before it.
  EXPECT_TRUE(WaitUntil([&] { return logger_.Count("detached a mount left by a dead mount daemon") == 1; }, 5s));
  EXPECT_EQ(manager_->IsWebDAVMounted(url_, "One").value_or(true), false);
  EXPECT_TRUE(manager_->UnmountWebDavVolume("G:"));

  ASSERT_TRUE(manager_->MountWebDavVolume("u", "o1", {}, url_, "One", creds(), "G:", ""));
  EXPECT_NE(manager_->DaemonForTesting()->Pid(), pid);
  std::ofstream(drive("G") + "/after.txt") << "after the restart";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(share_ + "/after.txt") == "after the restart"; }, 30s))
      << CacheAndLog();
  manager_->UnmountAllWebDavVolume();
  EXPECT_TRUE(MountsUnder(root_ + "/drives").empty());
}

// A drive's folder left as a dead mount by a daemon the manager does not
// know of (its death not seen here): removing the drive detaches it, and the
// share counts as mounted no more. A live mount in the same place is left.
TEST_F(MountTest, RemovingADriveDetachesItsDeadMountButNeverALiveOne) {
  for (const bool dies : {true, false}) {
    SCOPED_TRACE(dies ? "dead" : "live");
    const std::string letter = dies ? "P" : "Q";
    fs::create_directories(drive(letter));
    const auto obscured = process::execCommandCombinedOutput({process::lookPath("rclone"), "obscure", "s3cret"});
    ASSERT_TRUE(obscured.status) << obscured.output;
    const std::string pass = std::string(text::TrimSpace(obscured.output));
    const pid_t other =
        testing::Spawn({process::lookPath("rclone"), "mount", ":webdav:", drive(letter), "--webdav-url", url_,
                        "--webdav-user", "alice", "--webdav-pass", pass, "--config", "", "--devname",
                        rclonerc::mountDeviceName("Foreign"), "--cache-dir", root_ + "/foreign-cache"},
                       {}, root_ + "/foreign.log")
            .pid;
    ASSERT_TRUE(WaitUntil([&] { return MountsUnder(drive(letter)).size() == 1; }, 15s))
        << ReadFile(root_ + "/foreign.log");
    if (dies) {
      kill(other, SIGKILL);
      testing::WaitExit(other, 10s);
    }
    EXPECT_TRUE(manager_->IsWebDAVMounted(url_, "Foreign").value_or(false));

    (void)manager_->UnmountWebDavVolume(letter + ":");
    EXPECT_EQ(MountsUnder(drive(letter)).empty(), dies);
    EXPECT_EQ(manager_->IsWebDAVMounted(url_, "Foreign").value_or(true), !dies);
    if (!dies) {
      EXPECT_TRUE(testing::ProcessRunning(other));
      kill(other, SIGTERM);
      EXPECT_TRUE(testing::WaitExit(other, 15s).has_value());
    }
  }
}

TEST_F(MountTest, CleanupEndsOnlyOurLeftoverDaemons) {
  const std::string rclone = process::lookPath("rclone");
  const auto start = [&](const std::string& user, const std::string& cache) {
    return testing::Spawn({rclone, "rcd", "--rc-addr",
                           "127.0.0.1:" + std::to_string(testing::FreePort()), "--rc-user", user,
                           "--config", "", "--cache-dir", cache},
                          {{"RCLONE_RC_PASS", "x"}}, root_ + "/leftover.log")
        .pid;
  };
  const pid_t ours = start("caldrix", root_ + "/cache");
  const pid_t otherCache = start("caldrix", root_ + "/elsewhere");
  const pid_t otherUser = start("someone", root_ + "/cache");
  ASSERT_TRUE(WaitUntil([&] { return testing::ProcessRunning(ours) && testing::ProcessRunning(otherUser); }, 5s));
  EXPECT_TRUE(manager_->CleanupRcloneProcesses());
  EXPECT_TRUE(testing::WaitExit(ours, 10s).has_value());
  EXPECT_TRUE(testing::ProcessRunning(otherCache));
  EXPECT_TRUE(testing::ProcessRunning(otherUser));
  for (pid_t p : {otherCache, otherUser}) {
    kill(p, SIGKILL);
    testing::WaitExit(p, 10s);
  }
}

}  // namespace
}  // namespace caldrix::osmanager

namespace caldrix::osmanager {
namespace {

// The daemon killed while a written file still waits for its upload: the
// share is reported lost with where the file waits, and mounting the share
// again sends the file.
TEST_F(MountTest, AKilledDaemonLosesNoPendingFile) {
  auto c = creds();
  c.VfsWriteBack = "5s";  // long enough that the kill comes before the upload
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-1", "obj-1", {}, url_, "Team Docs", c, "C:", "s"));
  std::string body;
  for (int i = 0; body.size() < (std::size_t{3} << 20); ++i) body += std::to_string(i) + ",";
  {
    std::ofstream out(drive("C") + "/report.txt", std::ios::binary);
    out << body;
  }
  // Killed once the daemon has queued the file (a kill while it still
  // writes the file's metadata loses the file: see the orphan test).
  ASSERT_TRUE(WaitUntil([&] { return logger_.Count("queuing for upload") >= 1; }, 10s)) << CacheAndLog();
  const pid_t pid = manager_->DaemonForTesting()->Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !fired().empty(); }, 10s));
  EXPECT_FALSE(fs::exists(share_ + "/report.txt")) << "uploaded before the kill: the test proves nothing";

  const auto f = fired().front();
  EXPECT_EQ(f.kind, "mount_lost");
  EXPECT_EQ(f.uuid, "uuid-1");
  EXPECT_EQ(f.objId, "obj-1");
  EXPECT_EQ(f.path, drive("C"));
  // The message names the folder where the file waits.
  const std::string head = "mount daemon ended unexpectedly; files not yet uploaded are kept in ";
  ASSERT_TRUE(f.message.starts_with(head)) << f.message;
  const std::string kept = f.message.substr(head.size(), f.message.find(" and are") - head.size());
  EXPECT_TRUE(kept.starts_with(root_ + "/cache/vfs/sf_")) << kept;
  EXPECT_EQ(ReadFile(kept + "/report.txt"), body);
  EXPECT_EQ(fired().size(), 1u);

  // The same share mounted again, at the same letter, sends what was pending.
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-2", "obj-1", {}, url_, "Team Docs", c, "C:", "s"));
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(share_ + "/report.txt") == body; }, 60s))
      << "size on the server: " << ReadFile(share_ + "/report.txt").size();
  EXPECT_EQ(MountsUnder(drive("C")).size(), 1u);
}

}  // namespace
}  // namespace caldrix::osmanager

namespace caldrix::osmanager {
namespace {

// One objId, and a file left waiting by a killed daemon on the drive of one
// owner (the site that asked and its share). A drive of any other owner,
// mounted meanwhile, never sends it: another site on the same share, the
// same site on another share, another site on another share. The file
// still waits, and the owner's own share mounted again sends it.
TEST_F(MountTest, AWaitingFileGoesOnlyToTheShareAndSiteItWasWrittenFor) {
  for (const char* dir : {"/a", "/b"}) fs::create_directories(share_ + dir);
  const ShareOwner mine{"https://site-a.example", url_ + "a/"};
  auto c = creds();
  c.VfsWriteBack = "5s";  // long enough that the kill comes before the upload
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-a", "shared-id", mine, mine.shareUrl, "Site A", c, "C:", "s"));
  std::ofstream(drive("C") + "/from-a.txt") << "site A's";
  ASSERT_TRUE(WaitUntil([&] { return logger_.Count("queuing for upload") >= 1; }, 10s)) << CacheAndLog();
  ASSERT_EQ(kill(manager_->DaemonForTesting()->Pid(), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !fired().empty(); }, 10s));
  ASSERT_FALSE(fs::exists(share_ + "/a/from-a.txt")) << "uploaded before the kill: the test proves nothing";

  struct Other {
    const char* name;
    ShareOwner owner;
    std::string letter, folder;
  };
  const Other others[] = {{"another site, same share", {"https://site-b.example", url_ + "a/"}, "D", "/a"},
                          {"same site, another share", {"https://site-a.example", url_ + "b/"}, "E", "/b"},
                          {"another site, another share", {"https://site-b.example", url_ + "b/"}, "F", "/b"}};
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    ASSERT_TRUE(manager_->MountWebDavVolume("uuid-" + o.letter, "shared-id", o.owner, o.owner.shareUrl,
                                            "Other " + o.letter, c, o.letter + ":", "s"));
    std::ofstream(drive(o.letter) + "/own-" + o.letter + ".txt") << o.name;
  }
  // Their own files arrive: a file of A's their mounts would send is there by now.
  for (const auto& o : others) {
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(share_ + o.folder + "/own-" + o.letter + ".txt") == o.name; }, 60s))
        << o.name << "\n" << CacheAndLog();
  }
  EXPECT_FALSE(fs::exists(share_ + "/a/from-a.txt")) << "sent by another site's drive on A's share";
  EXPECT_FALSE(fs::exists(share_ + "/b/from-a.txt")) << "sent to another share";
  const auto waiting = rclonerc::PendingUploadsIn(root_ + "/cache");
  EXPECT_EQ(std::count_if(waiting.begin(), waiting.end(), [](const auto& f) { return f.path == "from-a.txt"; }), 1)
      << CacheAndLog();

  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-a2", "shared-id", mine, mine.shareUrl, "Site A", c, "C:", "s"));
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(share_ + "/a/from-a.txt") == "site A's"; }, 60s)) << CacheAndLog();
  EXPECT_FALSE(fs::exists(share_ + "/b/from-a.txt"));
}

// A daemon left running by a client that was killed, holding a mount with a
// file not yet uploaded. The next start asks it, over its own remote
// control, to send its files and quit; one that cannot be asked is killed,
// and its file goes up when the share is mounted again. Either way its
// mount is detached and the file reaches the server.
// The clean-up ends only this user's own leftovers, even when it runs with
// the rights to end every daemon.
TEST_F(MountTest, ADaemonOfAnotherUserIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a daemon as another user";
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  // Same program, same arguments and cache folder as ours: only the owner differs.
  std::vector<std::string> argv{"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                process::lookPath("rclone")};
  for (auto& a : rclonerc::buildBaseArgs({}, addr, "caldrix", root_ + "/cache")) argv.push_back(a);
  argv.insert(argv.end(), {"--rc-pass", "pw"});
  const std::string otherLog = root_ + "/other-user.log";
  const pid_t other = testing::Spawn(argv, {}, otherLog).pid;
  const auto answers = [&] {
    auto r = rclonerc::PostJson("http://" + addr + "/rc/noop", "caldrix", "pw", "{}", 5s);
    return r && r->status == 200;
  };
  ASSERT_TRUE(WaitUntil(answers, 15s)) << ReadFile(otherLog);

  EXPECT_TRUE(manager_->CleanupRcloneProcesses());
  EXPECT_TRUE(answers()) << "another user's daemon was ended";
  ::kill(other, SIGTERM);
  EXPECT_TRUE(testing::WaitExit(other, 15s).has_value());
}

TEST_F(MountTest, AnOrphanedDaemonIsEndedAndItsPendingFileStillArrives) {
  struct Case {
    const char* name;
    bool passInEnvironment;  // where a client of ours puts it; else not found
    std::string objId, letter;
  };
  const Case cases[] = {{"asked to finish", true, "obj-9", "K"},
                        {"killed", false, "obj-8", "L"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
    std::vector<std::string> argv{process::lookPath("rclone")};
    for (auto& a : rclonerc::buildBaseArgs({}, addr, "caldrix", root_ + "/cache")) argv.push_back(a);
    std::map<std::string, std::string> env;
    if (c.passInEnvironment) {
      env["RCLONE_RC_PASS"] = "pw";
    } else {
      argv.insert(argv.end(), {"--rc-pass", "pw"});
    }
    const std::string orphanLog = root_ + "/orphan-" + c.objId + ".log";
    const pid_t orphan = testing::Spawn(argv, env, orphanLog).pid;
    const auto rc = [&](const std::string& path, const nlohmann::json& body) {
      return rclonerc::PostJson("http://" + addr + "/" + path, "caldrix", "pw", body.dump(), 30s);
    };
    ASSERT_TRUE(WaitUntil([&] { auto r = rc("rc/noop", {}); return r && r->status == 200; }, 15s));
    const std::string remote = rclonerc::remoteNameFor(c.objId, url_, "", "Kept");
    auto made = rc("config/create", {{"name", remote}, {"type", "webdav"},
                                     {"parameters", {{"url", url_}, {"user", "alice"}, {"pass", "s3cret"}}},
                                     {"opt", {{"obscure", true}, {"nonInteractive", true}}}});
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().Text());
    fs::create_directories(drive(c.letter));
    auto mounted = rc("mount/mount", {{"fs", remote + ":"}, {"mountPoint", drive(c.letter)},
                                      {"vfsOpt", {{"CacheMode", rclonerc::cacheModeToRC("writes")},
                                                  {"WriteBack", rclonerc::durationToRC("5s")}}}});
    ASSERT_TRUE(mounted && mounted->status == 200) << (mounted ? mounted->body : mounted.error().Text());
    const std::string file = "pending-" + c.objId + ".txt";
    const std::string content = "written just before the crash: " + c.objId;
    std::ofstream(drive(c.letter) + "/" + file) << content;
    // The daemon has queued the closed file for upload. (A kill while it
    // still writes the file's metadata loses the file: the next daemon
    // finds the metadata cut short and drops the cached copy.)
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(orphanLog).find("queuing for upload") != std::string::npos; }, 10s))
        << ReadFile(orphanLog);
    ASSERT_FALSE(fs::exists(share_ + "/" + file)) << "uploaded before the cleanup: the case proves nothing";

    EXPECT_TRUE(manager_->CleanupRcloneProcesses());
    EXPECT_TRUE(testing::WaitExit(orphan, 15s).has_value());
    EXPECT_TRUE(MountsUnder(drive(c.letter)).empty());
    if (c.passInEnvironment) {
      EXPECT_EQ(ReadFile(share_ + "/" + file), content) << CacheAndLog();
      continue;
    }
    EXPECT_FALSE(fs::exists(share_ + "/" + file));
    ASSERT_TRUE(manager_->MountWebDavVolume("uuid-9", c.objId, {}, url_, "Kept", creds(), c.letter + ":", ""));
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(share_ + "/" + file) == content; }, 60s)) << CacheAndLog();
  }
}

}  // namespace
}  // namespace caldrix::osmanager

namespace caldrix::osmanager {
namespace {

// A cached file whose upload state was cut short (a daemon killed while it
// wrote it) would be dropped by the next daemon: it is moved aside first and
// the user is told which file did not arrive and where its copy is.
TEST_F(MountTest, ACachedFileWithUnreadableStateIsKeptAndReported) {
  const std::string remote = "sf_00112233aabbccdd";
  fs::create_directories(root_ + "/cache/vfs/" + remote + "/docs");
  fs::create_directories(root_ + "/cache/vfsMeta/" + remote + "/docs");
  std::ofstream(root_ + "/cache/vfs/" + remote + "/docs/draft.txt") << "only copy";
  std::ofstream(root_ + "/cache/vfsMeta/" + remote + "/docs/draft.txt") << "{\n\t\"ModTime\": \"20";
  // A file whose state reads back is left to the daemon.
  std::ofstream(root_ + "/cache/vfs/" + remote + "/docs/fine.txt") << "fine";
  std::ofstream(root_ + "/cache/vfsMeta/" + remote + "/docs/fine.txt") << "{}";

  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-1", "obj-1", {}, url_, "Docs", creds(), "M:", ""));
  const std::string kept = root_ + "/cache/rescued/" + remote + "/docs/draft.txt";
  EXPECT_EQ(ReadFile(kept), "only copy");
  EXPECT_EQ(fs::status(root_ + "/cache/rescued").permissions() & fs::perms::all, fs::perms::owner_all);
  const auto f = fired();
  ASSERT_EQ(f.size(), 1u) << CacheAndLog();
  EXPECT_EQ(f[0].kind, "webdav_upload_error");
  EXPECT_EQ(f[0].path, "docs/draft.txt");
  EXPECT_EQ(f[0].message,
            "upload state lost: the file did not reach the server; its copy is kept at " + kept);
  EXPECT_FALSE(fs::exists(root_ + "/cache/rescued/" + remote + "/docs/fine.txt"));
}

}  // namespace
}  // namespace caldrix::osmanager
