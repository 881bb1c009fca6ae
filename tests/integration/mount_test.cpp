#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "integration/mount_support.hpp"
#include "integration/process.hpp"
#include "process.hpp"
#include "support/proc_scan.hpp"
#include "osmanager/linux/command.hpp"
#include "osmanager/linux/linux_manager.hpp"
#include "osmanager/linux/mountinfo.hpp"
#include "rclonerc/daemon.hpp"
#include "support/recording_logger.hpp"
#include "test_ca.hpp"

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
    server_ = testing::Spawn({lookPath("rclone"), "serve", "webdav", share_, "--addr",
                              "127.0.0.1:" + std::to_string(backend), "--user", "alice", "--pass",
                              "s3cret", "--config", ""},
                             {}, root_ + "/server.log")
                  .pid;
    proxyPort_ = testing::FreePort();
    proxy_ = testing::Spawn({lookPath("python3"), CALDRIX_WEBDAV_PROXY,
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
    o.rclonePath = lookPath("rclone");
    o.fileManager = files_;
    common::CommonSystemInfo info;
    info.OSName = "Test OS";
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

  common::WDCCredentialStructure creds(std::string pass = "s3cret") {
    common::WDCCredentialStructure c;
    c.FakeUsername = "alice";
    c.FakePassword = std::move(pass);
    c.VfsCacheMode = "writes";
    c.VfsWriteBack = "1s";
    c.DirCacheTime = "1s";
    return c;
  }

  std::string drive(const std::string& letter) { return root_ + "/drives/" + letter; }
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
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-1", "obj-1", url_, "Team Docs", creds(), "C:",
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

// Whether a share is mounted is the system's answer: a drive that another
// daemon mounted counts, one that vanished under our daemon does not.
TEST_F(MountTest, MountedSharesAreSeenInTheSystemsTableWhoeverMountedThem) {
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-1", "obj-1", url_, "Team Docs", creds(), "C:", ""));
  auto other = NewManager();  // no daemon of its own
  EXPECT_EQ(other->IsWebDAVMounted(url_, "Team Docs").value_or(false), true);
  EXPECT_EQ(other->IsWebDAVMounted(url_, "Team").value_or(true), false);
  EXPECT_EQ(other->FindNextAvailableDriveLetters(1).drives, (std::vector<std::string>{"D:"}));

  // Taken away behind the daemon's back: its records still hold the drive.
  const auto detached = execCommandCombinedOutput({"fusermount3", "-u", "-z", drive("C")});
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
      testing::Spawn({lookPath("rclone"), "serve", "webdav", share_, "--addr", "127.0.0.1:" + std::to_string(port),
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

  auto refused = manager_->MountWebDavVolume("uuid-1", "obj-1", url, "Secure", creds(), "G:", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("mount error: ")) << refused.error().Text();
  EXPECT_TRUE(MountsUnder(drive("G")).empty());

  LinuxManagerOptions o;
  o.logger = &logger_;
  o.drivesRoot = root_ + "/drives";
  o.cacheDir = root_ + "/cache-mtls";
  o.rclonePath = lookPath("rclone");
  o.fileManager = files_;
  o.clientCert = {pki + "/client.crt", pki + "/client.key"};
  LinuxManager withCert(o, {});
  const auto mounted = withCert.MountWebDavVolume("uuid-2", "obj-2", url, "Secure", creds(), "H:", "");
  ASSERT_TRUE(mounted) << mounted.error().Text();
  EXPECT_EQ(ReadFile(drive("H") + "/inside.txt"), "behind mutual TLS");
  EXPECT_EQ(withCert.IsWebDAVMounted(url, "Secure").value_or(false), true);
  const std::string cmdline = ReadFile("/proc/" + std::to_string(withCert.DaemonForTesting()->Pid()) + "/cmdline");
  EXPECT_NE(cmdline.find(pki + "/client.crt"), std::string::npos);
  withCert.UnmountAllWebDavVolume();
  EXPECT_TRUE(MountsUnder(drive("H")).empty());
}

TEST_F(MountTest, WrongPasswordFailsTheMountWithTheServersReason) {
  auto st = manager_->MountWebDavVolume("uuid-1", "obj-1", url_, "Docs", creds("wrong"), "D:", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("mount error: ")) << st.error().Text();
  EXPECT_NE(st.error().Text().find("401"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(MountsUnder(drive("D")).empty());
  // A later mount with the right password works on the same daemon.
  EXPECT_TRUE(manager_->MountWebDavVolume("uuid-1", "obj-1", url_, "Docs", creds(), "D:", ""));
}

TEST_F(MountTest, RefusedUploadIsReportedForTheMountHoldingTheFile) {
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-a", "obj-a", url_, "A", creds(), "E:", "s"));
  ASSERT_TRUE(manager_->MountWebDavVolume("uuid-b", "obj-b", url_, "B", creds(), "F:", "s"));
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

TEST_F(MountTest, OneChildForConcurrentStartsAndANewOneAfterItDies) {
  rclonerc::Daemon d({lookPath("rclone"), &logger_, {}, root_ + "/cache2"});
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
  rclonerc::Daemon d({lookPath("rclone"), &logger_, {}, root_ + "/cache3"});
  rclonerc::Seed seed;
  seed.CustomParams = {"--no-such-flag-here"};
  ASSERT_TRUE(d.EnsureStarted(seed));
  EXPECT_EQ(logger_.Count("[rclone rcd] start with SharedFolderCustomParams failed"), 1);
  EXPECT_TRUE(d.Running());
  d.UnmountAllAndQuit();
}

TEST_F(MountTest, UnmountAllLeavesNoMountAndNoProcess) {
  ASSERT_TRUE(manager_->MountWebDavVolume("u", "o1", url_, "One", creds(), "G:", ""));
  ASSERT_TRUE(manager_->MountWebDavVolume("u", "o2", url_, "Two", creds(), "H:", ""));
  const pid_t pid = manager_->DaemonForTesting()->Pid();
  manager_->UnmountAllWebDavVolume();
  EXPECT_TRUE(MountsUnder(root_ + "/drives").empty());
  EXPECT_TRUE(WaitUntil([&] { return !testing::ProcessRunning(pid); }, 15s));
}

TEST_F(MountTest, UnmountAllDetachesTheMountsOfADaemonThatDied) {
  ASSERT_TRUE(manager_->MountWebDavVolume("u", "o1", url_, "One", creds(), "G:", ""));
  const pid_t pid = manager_->DaemonForTesting()->Pid();
  ASSERT_EQ(MountsUnder(root_ + "/drives").size(), 1u);
  kill(pid, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !manager_->DaemonForTesting()->Running(); }, 10s));
  // The dead FUSE mount stays in the table until someone detaches it.
  EXPECT_EQ(MountsUnder(root_ + "/drives").size(), 1u);
  manager_->UnmountAllWebDavVolume();
  EXPECT_TRUE(MountsUnder(root_ + "/drives").empty());
  EXPECT_EQ(logger_.Count("detached a mount left by a dead mount daemon"), 1);
}

TEST_F(MountTest, CleanupEndsOnlyOurLeftoverDaemons) {
  const std::string rclone = lookPath("rclone");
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
