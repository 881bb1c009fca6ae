#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/client_road_fixture.hpp"
#include "support/smb_server.hpp"
#include "support/loopback_peers.hpp"
#include "support/proc_scan.hpp"

// The client, the portal simulator and whatever stands behind the portal: a
// WebDAV server, smbd, a TCP service.
namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A drive letter's mount folder ("G:" -> <drives>/G).
std::string DriveFolder(const std::string& drives, const std::string& letter) {
  return drives + "/" + letter.substr(0, 1);
}

bool MountedAt(const std::string& path) {
  return ReadFile("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

using RoadTest = ClientRoad;

// The mount daemons started under `dir` (the client's own folders).
std::vector<pid_t> RcloneDaemonsUnder(const std::string& dir) {
  std::vector<pid_t> found;
  for (const pid_t pid : ProcessesWithArgument(dir)) {
    if (ReadFile("/proc/" + std::to_string(pid) + "/comm") == "rclone\n") found.push_back(pid);
  }
  return found;
}

TEST_F(RoadTest, AWebDavShareIsMountedTakesAFileAndIsUnmounted) {
  const std::string webroot = tmp_ + "/webroot";
  fs::create_directories(webroot);
  std::ofstream(webroot + "/welcome.txt") << "hello from the share\n";
  StartSim({{"shares", json::array({{{"prefix", "/dav/"}, {"root", webroot}}})},
            {"credentials", {{"webdav", json::array({{{"fakeUsername", "user"}, {"fakePassword", "pw"},
                                                      {"vfsCacheMode", "writes"}, {"vfsWriteBack", "1s"}}})}}}});
  StartClient(sim_->caFile);

  const std::string uuid =
      Bulk("wdc", json::array({Resource("share-1", sim_->ShareUrl("/dav/"), {{"name", "Team"}, {"sfType", "webdav"}})}));
  ASSERT_FALSE(uuid.empty());
  WaitSecrets(uuid, 1);
  Message("wdc", uuid, "askCredential");
  ASSERT_TRUE(WaitStatus("wdc", "share-1", kConnected)) << LastUpdateText(uuid) << ReadFile(out_);

  const json status = Status("wdc", "share-1");
  const std::string letter = status["driveLetter"];
  ASSERT_FALSE(letter.empty());
  EXPECT_EQ(status["uuid"], uuid);
  const std::string drive = DriveFolder(drives_, letter);
  EXPECT_TRUE(MountedAt(drive));
  EXPECT_EQ(ReadFile(drive + "/welcome.txt"), "hello from the share\n");
  // The daemon holds none of the client's sockets: with the API's listener
  // it kept the port after the client was gone.
  const auto daemons = RcloneDaemonsUnder(home_);
  ASSERT_EQ(daemons.size(), 1u);
  const auto clientSockets = SocketsOf(client_.pid);
  EXPECT_FALSE(clientSockets.empty());
  for (const auto& socket : SocketsOf(daemons[0])) {
    EXPECT_EQ(std::count(clientSockets.begin(), clientSockets.end(), socket), 0) << socket;
  }

  std::ofstream(drive + "/report.txt") << "written through the drive\n";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(webroot + "/report.txt") == "written through the drive\n"; }, 30s));
  // Every request of the mount carried the item's secret, or the share would
  // have refused it.
  int shareCalls = 0;
  for (const auto& c : sim_->Calls()) {
    if (c.value("call", "") != "share") continue;
    ++shareCalls;
    EXPECT_NE(c.value("status", 0), 403) << c.dump();
  }
  EXPECT_GT(shareCalls, 0);

  const auto removed = Remove("wdc", uuid, "");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(MountedAt(drive));
  EXPECT_EQ(Status("wdc", "share-1")["status"], kUnknown);
  EXPECT_EQ(ReadFile(webroot + "/report.txt"), "written through the drive\n");
}

// The client killed with a drive mounted and a file not yet uploaded: its
// mount daemon lives on without it. The next start leaves nothing of the old
// run behind (no daemon, no mount) and loses no file: one the old daemon
// could not send in time is named in the log with its kept copy, and the
// share's next mount sends it.
TEST_F(RoadTest, AKilledClientsNextStartEndsItsLeftoversAndLosesNoFile) {
  const std::string webroot = tmp_ + "/webroot";
  fs::create_directories(webroot);
  // Uploads wait longer than the next start gives the old daemon.
  StartSim({{"shares", json::array({{{"prefix", "/dav/"}, {"root", webroot}}})},
            {"credentials", {{"webdav", json::array({{{"fakeUsername", "user"}, {"fakePassword", "pw"},
                                                      {"vfsCacheMode", "writes"}, {"vfsWriteBack", "40s"}}})}}}});
  const json resource =
      json::array({Resource("share-k", sim_->ShareUrl("/dav/"), {{"name", "Kept"}, {"sfType", "webdav"}})});
  const auto mount = [&] {
    const std::string uuid = Bulk("wdc", resource);
    EXPECT_FALSE(uuid.empty());
    WaitSecrets(uuid, 1);
    Message("wdc", uuid, "askCredential");
    EXPECT_TRUE(WaitStatus("wdc", "share-k", kConnected)) << LastUpdateText(uuid) << ReadFile(out_);
    return DriveFolder(drives_, Status("wdc", "share-k")["driveLetter"]);
  };
  StartClient(sim_->caFile);
  const std::string drive = mount();
  const std::string content = "written just before the client died\n";
  std::ofstream(drive + "/pending.txt") << content;

  const auto daemons = RcloneDaemonsUnder(home_);
  ASSERT_EQ(daemons.size(), 1u);
  ::kill(client_.pid, SIGKILL);
  ASSERT_TRUE(WaitExit(client_.pid, 10s).has_value());
  client_.pid = -1;
  ASSERT_EQ(::kill(daemons[0], 0), 0) << "the daemon ended with the client: nothing is left to find";

  StartClient(sim_->caFile);
  EXPECT_TRUE(WaitUntil([&] { return RcloneDaemonsUnder(home_).empty(); }, 60s)) << "the old daemon lives on";
  EXPECT_TRUE(WaitUntil([&] { return !MountedAt(drive); }, 10s)) << "the old mount is left behind";
  ASSERT_FALSE(fs::exists(webroot + "/pending.txt")) << "sent before its time: the case proves nothing";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(out_).find("file not uploaded yet") != std::string::npos; }, 10s))
      << ReadFile(out_);
  EXPECT_NE(ReadFile(out_).find("file=pending.txt"), std::string::npos) << ReadFile(out_);

  mount();
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(webroot + "/pending.txt") == content; }, 90s)) << ReadFile(out_);
  StopClient();
  KillAll(RcloneDaemonsUnder(home_));
}

// The mount daemon dies under a running client: the road of a share from
// the page's bulk call to its drive, and what the test does to the daemon.
class MountRoadTest : public ClientRoad {
 protected:
  // Two shares behind the simulator; uploads wait a few seconds, so a file
  // is still waiting when the daemon is killed.
  void StartShares() {
    for (const char* dir : {"/webroot-a", "/webroot-b"}) fs::create_directories(tmp_ + dir);
    StartSim({{"shares", json::array({{{"prefix", "/dav-a/"}, {"root", tmp_ + "/webroot-a"}},
                                      {{"prefix", "/dav-b/"}, {"root", tmp_ + "/webroot-b"}}})},
              {"credentials", {{"webdav", json::array({{{"fakeUsername", "user"}, {"fakePassword", "pw"},
                                                        {"vfsCacheMode", "writes"}, {"vfsWriteBack", "5s"}}})}}}});
  }
  std::string ShareRoot(const std::string& which) { return tmp_ + "/webroot-" + which; }

  // Asks for `resource` as the page does; its request and drive folder.
  std::pair<std::string, std::string> Connect(const json& resource) {
    const std::string objId = resource["objId"];
    const std::string uuid = Bulk("wdc", json::array({resource}));
    EXPECT_FALSE(uuid.empty());
    if (uuid.empty()) return {};
    WaitSecrets(uuid, 1);
    Message("wdc", uuid, "askCredential");
    EXPECT_TRUE(WaitStatus("wdc", objId, kConnected)) << LastUpdateText(uuid) << ReadFile(out_);
    const std::string letter = Status("wdc", objId).value("driveLetter", "");
    return {uuid, letter.empty() ? "" : DriveFolder(drives_, letter)};
  }

  // Writes a file on a drive and returns once the daemon has queued it.
  void WriteAndWaitQueued(const std::string& path, const std::string& content) {
    const auto queued = [&] {
      const std::string out = ReadFile(out_);
      std::size_t n = 0;
      for (auto at = out.find("queuing for upload"); at != std::string::npos;
           at = out.find("queuing for upload", at + 1))
        ++n;
      return n;
    };
    const std::size_t before = queued();
    std::ofstream(path) << content;
    ASSERT_TRUE(WaitUntil([&] { return queued() > before; }, 10s)) << ReadFile(out_);
  }

  // Kills the client's one mount daemon by its pid; returns the pid.
  pid_t KillDaemon() {
    const auto daemons = RcloneDaemonsUnder(home_);
    EXPECT_EQ(daemons.size(), 1u);
    if (daemons.empty()) return -1;
    EXPECT_EQ(::kill(daemons[0], SIGKILL), 0);
    EXPECT_TRUE(WaitUntil([&] { return RcloneDaemonsUnder(home_).empty(); }, 10s));
    return daemons[0];
  }

  // A daemon that outlived a failed test is ended before its folders go.
  void TearDown() override {
    StopClient();
    KillAll(RcloneDaemonsUnder(home_));
    ClientRoad::TearDown();
  }
};

// Killed with a file waiting, in a running client: the drive's folder is no
// dead mount, the item fails with the loss, its removal works, and the same
// share asked for again mounts on a new daemon that sends the waiting file.
TEST_F(MountRoadTest, AShareWhoseDaemonDiedMountsAgainInTheSameRunAndSendsItsFile) {
  StartShares();
  StartClient(sim_->caFile);
  const json resource = Resource("share-d", sim_->ShareUrl("/dav-a/"), {{"name", "Team"}, {"sfType", "webdav"}});
  const auto [uuid, drive] = Connect(resource);
  ASSERT_FALSE(drive.empty());
  const std::string content = "written before the daemon died\n";
  WriteAndWaitQueued(drive + "/pending.txt", content);
  const pid_t first = KillDaemon();
  ASSERT_FALSE(fs::exists(ShareRoot("a") + "/pending.txt")) << "sent before the kill: the case proves nothing";
  EXPECT_TRUE(WaitStatus("wdc", "share-d", kError, 10s)) << ReadFile(out_);
  EXPECT_TRUE(WaitUntil([&] { return !MountedAt(drive); }, 10s)) << "a dead mount is left at " << drive;

  EXPECT_EQ(Remove("wdc", uuid, "").status, 200);
  const auto [again, driveAgain] = Connect(resource);
  ASSERT_FALSE(driveAgain.empty()) << LastUpdateText(again);
  EXPECT_TRUE(MountedAt(driveAgain));
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(ShareRoot("a") + "/pending.txt") == content; }, 60s))
      << ReadFile(out_);
  const auto daemons = RcloneDaemonsUnder(home_);
  ASSERT_EQ(daemons.size(), 1u);
  EXPECT_NE(daemons[0], first);
}

// One objId asked for by two sites, each on a share of its own. A file
// written on site A's drive and left waiting by a killed daemon goes to A's
// share and nowhere else: site B's mount of the same objId never sends it,
// the next start names it as waiting, and A's share mounted again sends it.
TEST_F(MountRoadTest, AWaitingFileGoesOnlyToTheShareOfTheSiteThatWroteIt) {
  StartShares();
  StartClient(sim_->caFile);
  const json atA = Resource("shared-id", sim_->ShareUrl("/dav-a/"), {{"name", "Site A"}, {"sfType", "webdav"}});
  const json atB = Resource("shared-id", sim_->ShareUrl("/dav-b/"), {{"name", "Site B"}, {"sfType", "webdav"}});
  pageOrigin_ = "https://site-a.example";
  const auto [uuidA, driveA] = Connect(atA);
  ASSERT_FALSE(driveA.empty());
  const std::string content = "site A's report\n";
  WriteAndWaitQueued(driveA + "/from-a.txt", content);
  KillDaemon();
  ASSERT_FALSE(fs::exists(ShareRoot("a") + "/from-a.txt")) << "sent before the kill: the case proves nothing";
  ASSERT_TRUE(WaitStatus("wdc", "shared-id", kError, 10s)) << ReadFile(out_);
  EXPECT_EQ(Remove("wdc", uuidA, "").status, 200);

  pageOrigin_ = "https://site-b.example";
  const auto [uuidB, driveB] = Connect(atB);
  ASSERT_FALSE(driveB.empty());
  std::ofstream(driveB + "/from-b.txt") << "site B's own\n";
  // B's uploads run: a file of A's that B's mount would send has gone by now.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(ShareRoot("b") + "/from-b.txt") == "site B's own\n"; }, 60s))
      << ReadFile(out_);
  EXPECT_FALSE(fs::exists(ShareRoot("b") + "/from-a.txt")) << "site A's file went to site B's share";
  EXPECT_EQ(Remove("wdc", uuidB, "").status, 200);

  StopClient();
  StartClient(sim_->caFile);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(out_).find("file=from-a.txt") != std::string::npos; }, 10s))
      << ReadFile(out_);
  EXPECT_NE(ReadFile(out_).find("file not uploaded yet"), std::string::npos) << ReadFile(out_);
  pageOrigin_ = "https://site-a.example";
  const auto [uuidA2, driveA2] = Connect(atA);
  ASSERT_FALSE(driveA2.empty());
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(ShareRoot("a") + "/from-a.txt") == content; }, 60s))
      << ReadFile(out_);
  EXPECT_FALSE(fs::exists(ShareRoot("b") + "/from-a.txt"));
}

// A share that takes only clients with a certificate of the portal's CA:
// the client's own pair, found in its configuration folder, reaches the
// mount daemon, and without it the share refuses the mount.
TEST_F(RoadTest, AShareThatRequiresAClientCertificateMountsWithTheClientsPair) {
  const std::string webroot = tmp_ + "/webroot";
  fs::create_directories(webroot);
  std::ofstream(webroot + "/welcome.txt") << "only with a certificate\n";
  StartSim({{"shares", json::array({{{"prefix", "/dav/"}, {"root", webroot}, {"requireClientCert", true}}})},
            {"credentials", {{"webdav", json::array({{{"fakeUsername", "user"}, {"fakePassword", "pw"},
                                                      {"vfsCacheMode", "writes"}}})}}}});
  const json resource = json::array({Resource("share-m", sim_->ShareUrl("/dav/"), {{"name", "Secure"}, {"sfType", "webdav"}})});
  auto askFor = [&] {
    const std::string uuid = Bulk("wdc", resource);
    EXPECT_FALSE(uuid.empty());
    WaitSecrets(uuid, 1);
    Message("wdc", uuid, "askCredential");
    return uuid;
  };

  StartClient(sim_->caFile);
  const std::string refused = askFor();
  ASSERT_TRUE(WaitStatus("wdc", "share-m", kError)) << LastUpdateText(refused) << ReadFile(out_);
  // The window's update is written just after the status changes.
  EXPECT_TRUE(WaitUntil([&] { return LastUpdateText(refused).find("403") != std::string::npos; }, 10s))
      << LastUpdateText(refused);
  EXPECT_EQ(ReadFile(out_).find("mTLS certificates loaded"), std::string::npos);
  StopClient();

  // The pair goes where a user puts it: the client's configuration folder.
  const std::string configDir = home_ + "/config/CaldrixClient";
  fs::create_directories(configDir);
  fs::copy_file(sim_->clientCert, configDir + "/client.crt");
  fs::copy_file(sim_->clientKey, configDir + "/client.key");
  fs::permissions(configDir + "/client.key", fs::perms::owner_read | fs::perms::owner_write);
  StartClient(sim_->caFile);
  const std::string uuid = askFor();
  ASSERT_TRUE(WaitStatus("wdc", "share-m", kConnected)) << LastUpdateText(uuid) << ReadFile(out_);
  EXPECT_NE(ReadFile(out_).find("mTLS certificates loaded"), std::string::npos) << ReadFile(out_);
  const std::string drive = DriveFolder(drives_, Status("wdc", "share-m")["driveLetter"]);
  EXPECT_TRUE(MountedAt(drive));
  EXPECT_EQ(ReadFile(drive + "/welcome.txt"), "only with a certificate\n");
  EXPECT_EQ(Remove("wdc", uuid, "").status, 200);
  EXPECT_FALSE(MountedAt(drive));
}

TEST_F(RoadTest, AnSmbShareIsMountedThroughATunnel) {
  if (const std::string why = SmbUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto smb = SmbServer::Start();
  ASSERT_TRUE(smb) << smb.error().Text();
  StartSim({{"credentials", {{"smb", json::array({{{"p2pKey", "smb-key"}, {"upstreamAddress", "127.0.0.1"},
                                                   {"fakeUsername", (*smb)->User()},
                                                   {"fakePassword", (*smb)->Password()},
                                                   {"vfsCacheMode", "writes"}, {"vfsWriteBack", "1s"}}})}}},
            {"tunnels", json::array({{{"key", "smb-key"}, {"mode", "smb"},
                                      {"upstream", "127.0.0.1:" + std::to_string((*smb)->Port())}}})}});
  StartClient(sim_->caFile);

  const std::string uuid = Bulk(
      "wdc", json::array({Resource("smb-1", "smb://fileserver/" + (*smb)->Share(), {{"name", "Files"}, {"sfType", "smb"}})}));
  ASSERT_FALSE(uuid.empty());
  WaitSecrets(uuid, 1);
  Message("wdc", uuid, "askCredential");
  ASSERT_TRUE(WaitStatus("wdc", "smb-1", kConnected)) << LastUpdateText(uuid) << ReadFile(out_);

  const std::string socket = Body(uuid, "smb-1").value("socket", "");
  EXPECT_TRUE(socket.starts_with("127.0.0.1:")) << socket;
  const std::string drive = DriveFolder(drives_, Status("wdc", "smb-1")["driveLetter"]);
  EXPECT_TRUE(MountedAt(drive));
  std::ofstream(drive + "/minutes.txt") << "through the tunnel\n";
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile((*smb)->ShareDir() + "/minutes.txt") == "through the tunnel\n"; }, 30s));

  EXPECT_EQ(Remove("wdc", uuid, "").status, 200);
  EXPECT_FALSE(MountedAt(drive));
}

TEST_F(RoadTest, PortForwardsCarryManyConnectionsAndGoAwayItemByItem) {
  TcpEchoServer service;
  StartSim({{"credentials", {{"p2p", json::array({{{"p2pKey", "key-a"}, {"p2pMode", "localproxy"}, {"upstreamAddress", "127.0.0.1"}},
                                                   {{"p2pKey", "key-b"}, {"p2pMode", "localproxy"}, {"upstreamAddress", "127.0.0.1"}}})}}},
            {"tunnels", json::array({{{"key", "key-a"}, {"mode", "localproxy"}, {"upstream", service.Address()}},
                                     {{"key", "key-b"}, {"mode", "localproxy"}, {"upstream", service.Address()}}})}});
  StartClient(sim_->caFile);
  const json resources = json::array({Resource("fwd-a", sim_->url, {{"port", 443}, {"p2pMode", "localproxy"}}),
                                      Resource("fwd-b", sim_->url, {{"port", 443}, {"p2pMode", "localproxy"}})});
  const std::string uuid = Bulk("p2p", resources);
  ASSERT_FALSE(uuid.empty());
  WaitSecrets(uuid, 2);
  Message("p2p", uuid, "askCredentialP2P");
  ASSERT_TRUE(WaitStatus("p2p", "fwd-b", kConnected)) << LastUpdateText(uuid);
  EXPECT_EQ(Status("p2p", "fwd-a")["status"], kConnected);

  const std::string a = Body(uuid, "fwd-a").value("socket", "");
  const std::string b = Body(uuid, "fwd-b").value("socket", "");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(EchoesConcurrently(a, 50));

  // One item goes; the other keeps working.
  EXPECT_EQ(Remove("p2p", uuid, "fwd-a").status, 200);
  EXPECT_TRUE(WaitUntil([&] { return !TcpClient(a).Connected(); }, 10s));
  EXPECT_EQ(Status("p2p", "fwd-a")["status"], kUnknown);
  EXPECT_EQ(Status("p2p", "fwd-b")["status"], kConnected);
  EXPECT_TRUE(EchoesConcurrently(b, 5));

  // After the whole request is gone its objIds can be asked for again.
  EXPECT_EQ(Remove("p2p", uuid, "").status, 200);
  EXPECT_TRUE(WaitUntil([&] { return !TcpClient(b).Connected(); }, 10s));
  const std::string again = Bulk("p2p", resources);
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, uuid);
}

TEST_F(RoadTest, ATrustedConnectionFailsWithTheManagersReasonAndTheForwardStays) {
  TcpEchoServer service;
  StartSim({{"credentials",
             {{"p2p", json::array({{{"p2pKey", "key-a"}, {"p2pMode", "localproxy"}, {"upstreamAddress", "127.0.0.1"}},
                                   {{"p2pKey", "key-n"}, {"p2pMode", "nat"}, {"upstreamAddress", "10.8.0.5/24"},
                                    {"wgAllowedIPs", {"10.9.0.0/16"}},
                                    {"wgServerPublicKey", "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="},
                                    {"wgClientPrivateKey", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="}}})}}},
            {"tunnels", json::array({{{"key", "key-a"}, {"mode", "localproxy"}, {"upstream", service.Address()}}})}});
  StartClient(sim_->caFile);
  const std::string uuid = Bulk("p2p", json::array({Resource("fwd", sim_->url, {{"port", 443}, {"p2pMode", "localproxy"}}),
                                                    Resource("tc", sim_->url, {{"p2pMode", "nat"}})}));
  ASSERT_FALSE(uuid.empty());
  WaitSecrets(uuid, 2);
  Message("p2p", uuid, "askCredentialP2P");
  ASSERT_TRUE(WaitStatus("p2p", "tc", kError)) << LastUpdateText(uuid);
  const std::string notInstalled =
      "Caldrix Agent is not installed. Please reinstall Caldrix Client to enable trusted connections";
  EXPECT_TRUE(WaitUntil([&] { return LastUpdateText(uuid) == notInstalled; }, 10s)) << LastUpdateText(uuid);
  EXPECT_EQ(Status("p2p", "fwd")["status"], kConnected);
  EXPECT_TRUE(EchoesConcurrently(Body(uuid, "fwd").value("socket", ""), 3));
}

TEST_F(RoadTest, APortalWithACertificateFromAnUnknownAuthorityIsRefused) {
  StartSim(json::object());
  // The client trusts only the system store: the simulator's own CA is unknown.
  StartClient("");
  const std::string uuid = Bulk("wdc", json::array({Resource("share-x", sim_->url + "/dav/")}));
  ASSERT_FALSE(uuid.empty());
  ASSERT_TRUE(WaitStatus("wdc", "share-x", kError, 30s)) << ReadFile(out_);
  EXPECT_NE(LastUpdateText(uuid).find("certificate"), std::string::npos) << LastUpdateText(uuid);
  for (const auto& c : sim_->Calls()) {
    EXPECT_NE(c.value("call", ""), "createSession") << c.dump();
  }
}

}  // namespace
}  // namespace caldrix::testing
