// The Debian packages as a user and an administrator get them: installed
// with apt into a Debian 12 root booted with systemd (scripts/test-install
// builds the packages and the root), then used, upgraded, removed and purged.
// The steps build on each other and run in order in one machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "booted_root.hpp"
#include "support/client_road_fixture.hpp"
#include "support/loopback_peers.hpp"
#include "wg/crypto.hpp"
#include "wg/netns.hpp"
#include "wg/uapi.hpp"

namespace caldrix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUnit = "CaldrixAgent.service";
constexpr const char* kUser = "alice";
constexpr const char* kVersionLine = "caldrix-agent 3.0.2 (protocol 1)\n";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// `systemctl show` properties as a map.
std::map<std::string, std::string> Show(const BootedRoot& m, const std::string& unit, const std::string& props) {
  std::map<std::string, std::string> out;
  std::istringstream lines(m.Exec({"systemctl", "show", unit, "--property=" + props}).output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Every path of the machine's own files (not its runtime mounts), with what
// changes by itself left out (package manager state, the system's logs and
// caches, systemd's and polkit's state) and what the tests add themselves
// (the user and its home, the simulator's CA and its approval, a unit to be
// refused).
std::set<std::string> FileList(const std::string& root) {
  static const std::vector<std::string> kVolatile = {
      "/var/lib/apt",  "/var/lib/dpkg",     "/var/cache",       "/var/log/apt",     "/var/log/dpkg.log",
      "/var/log/journal", "/var/lib/systemd", "/var/lib/polkit-1", "/etc/ld.so.cache", "/home",
      "/etc/passwd",   "/etc/group",        "/etc/shadow",      "/etc/gshadow",     "/etc/subuid",
      "/etc/subgid",   "/var/mail",         "/var/tmp",         "/tmp",             "/run",
      "/etc/ssl/certs", "/usr/local/share/ca-certificates", "/etc/systemd/system/caldrix-test-other.service", "/etc/caldrix",
      "/etc/passwd-",  "/etc/group-",       "/etc/shadow-",     "/etc/gshadow-",    "/etc/subuid-",
      "/etc/subgid-",  "/etc/machine-id",   "/var/lib/dbus",    "/var/log/lastlog", "/var/log/wtmp",
      "/var/log/btmp", "/etc/.pwd.lock",    "/var/lib/private"};
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string().substr(root.size());
    const bool skip = std::any_of(kVolatile.begin(), kVolatile.end(), [&](const std::string& v) {
      return path == v || path.starts_with(v + "/");
    });
    if (skip) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    files.insert(path);
  }
  return files;
}

using wg::testing::KeyBase64;

double MonotonicSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class InstalledTest : public ClientRoad {
 protected:
  static void SetUpTestSuite() {
    tarball_ = Env("CALDRIX_INSTALL_ROOT_TAR");
    debs_ = Env("CALDRIX_INSTALL_DEBS");
    upgradeDebs_ = Env("CALDRIX_INSTALL_UPGRADE_DEBS");
    if (tarball_.empty() || debs_.empty() || upgradeDebs_.empty()) return;
    dir_ = MakeTempDir();
    std::string why;
    machine_ = BootedRoot::Boot(tarball_, dir_, why).release();
    bootError_ = why;
    if (machine_ == nullptr) return;
    // The ordinary user of the tests below.
    const Ran user = machine_->Exec({"useradd", "--create-home", "--shell", "/bin/sh", kUser});
    if (user.status != 0) bootError_ = "useradd: " + user.output;
    before_ = FileList(machine_->root());
  }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    if (tarball_.empty()) GTEST_SKIP() << "run by scripts/test-install (needs the packages and a Debian 12 root)";
    ASSERT_NE(machine_, nullptr) << bootError_;
    ASSERT_EQ(bootError_, "");
  }

  const BootedRoot& m() const { return *machine_; }

  // Copies the packages of `from` into the machine and installs them with apt.
  Ran AptInstall(const std::string& from, const std::string& into) {
    const std::string inside = "/var/tmp/" + into;
    fs::create_directories(m().root() + inside);
    std::vector<std::string> argv = {"apt-get", "install", "-y", "-q"};
    for (const auto& e : fs::directory_iterator(from)) {
      if (e.path().extension() != ".deb") continue;
      fs::copy_file(e.path(), m().root() + inside + "/" + e.path().filename().string(),
                    fs::copy_options::overwrite_existing);
      argv.push_back(inside + "/" + e.path().filename().string());
    }
    return m().Exec(argv);
  }

  bool AgentActive() { return Show(m(), kUnit, "ActiveState")["ActiveState"] == "active"; }

  // The far end of the trusted connection and the service behind the forward.
  std::unique_ptr<wg::testing::Netns> ns_;
  std::unique_ptr<wg::testing::WireguardGo> peer_;
  std::unique_ptr<TcpEchoServer> service_;

  static inline std::string tarball_, debs_, upgradeDebs_, dir_, bootError_;
  static inline BootedRoot* machine_ = nullptr;
  static inline std::set<std::string> before_;
};

TEST_F(InstalledTest, AptInstallsBothAndTheAgentRunsUnderSystemd) {
  const Ran install = AptInstall(debs_, "caldrix-debs");
  ASSERT_EQ(install.status, 0) << install.output;
  // Every dependency was already in the machine: apt took only our files
  // (the machine has no network to fetch anything from).
  EXPECT_EQ(install.output.find("http"), std::string::npos) << install.output;
  EXPECT_NE(install.output.find("Setting up caldrix-agent (3.0.2-1)"), std::string::npos) << install.output;

  EXPECT_EQ(m().Exec({"systemctl", "is-enabled", kUnit}).output, "enabled\n");
  // Type=notify: "active" only after the agent said READY=1.
  auto props = Show(m(), kUnit, "Type,ActiveState,SubState,NotifyAccess,MainPID,FragmentPath");
  EXPECT_EQ(props["Type"], "notify");
  EXPECT_EQ(props["NotifyAccess"], "main");
  EXPECT_EQ(props["ActiveState"], "active");
  EXPECT_EQ(props["SubState"], "running");
  EXPECT_EQ(props["FragmentPath"], "/lib/systemd/system/CaldrixAgent.service");
  EXPECT_NE(props["MainPID"], "0");

  const Ran run = m().Exec({"stat", "-c", "%U %a %F", "/run/caldrix", "/run/caldrix/agent.sock"});
  EXPECT_EQ(run.output, "root 755 directory\nroot 666 socket\n");

  const Ran journal = m().Exec({"journalctl", "-u", kUnit, "-o", "verbose", "--no-pager"});
  EXPECT_NE(journal.output.find("MESSAGE=Caldrix Agent started version=3.0.2 env=production"), std::string::npos)
      << journal.output;
  EXPECT_NE(journal.output.find("SYSLOG_IDENTIFIER=CaldrixAgent"), std::string::npos);
  EXPECT_NE(journal.output.find("CALDRIX_VERSION=3.0.2"), std::string::npos);

  EXPECT_EQ(m().Exec({"caldrix-agent", "version"}).output, kVersionLine);
  const Ran status = m().Exec({"caldrix-agent", "status", "--json"});
  EXPECT_EQ(status.status, 0) << status.output;
  const json s = json::parse(status.output, nullptr, false);
  EXPECT_TRUE(s.is_object()) << status.output;
  // The JSON log file is kept as before.
  EXPECT_EQ(m().Exec({"sh", "-c", "grep -l '\"msg\":\"Caldrix Agent started\"' /var/log/caldrix/agent-*.log"}).status, 0);
}

// A user's menu: the entry validates, its icon is ours, the manual pages
// render cleanly, and the installed client finds its window module.
TEST_F(InstalledTest, MenuEntryIconManualPagesAndWindowModule) {
  const std::string root = m().root();
  const std::string entry = root + "/usr/share/applications/caldrix-client.desktop";
  ASSERT_TRUE(fs::exists(entry));
  const auto validate = Spawn({"desktop-file-validate", entry}, {}, dir_ + "/validate.txt");
  EXPECT_EQ(WaitExit(validate.pid, 30s), std::optional<int>(0)) << ReadFile(dir_ + "/validate.txt");
  EXPECT_EQ(ReadFile(dir_ + "/validate.txt"), "");
  EXPECT_NE(ReadFile(entry).find("Icon=caldrix-client\n"), std::string::npos);
  const std::string icon = root + "/usr/share/icons/hicolor/scalable/apps/caldrix-client.svg";
  const auto parse = Spawn({"python3", "-c", "import sys,xml.dom.minidom as d; "
                            "sys.exit(d.parse(sys.argv[1]).documentElement.tagName != 'svg')", icon},
                           {}, dir_ + "/icon.txt");
  EXPECT_EQ(WaitExit(parse.pid, 30s), std::optional<int>(0)) << ReadFile(dir_ + "/icon.txt");

  for (const char* page : {"/usr/share/man/man1/caldrix_client.1.gz", "/usr/share/man/man8/caldrix-agent.8.gz"}) {
    ASSERT_TRUE(fs::exists(root + page)) << page;
    const std::string out = dir_ + "/man.txt";
    const auto man = Spawn({"sh", "-c", "man --warnings -l \"$0\" 2>&1 >/dev/null", root + page},
                           {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}}, out);
    EXPECT_EQ(WaitExit(man.pid, 30s), std::optional<int>(0)) << page;
    EXPECT_EQ(ReadFile(out), "") << page;
  }

  // Without a display the window cannot open, but the module was found.
  const Ran window = m().AsUser(kUser, "caldrix_client 2>&1; echo exit=$?");
  EXPECT_NE(window.output.find("exit=2"), std::string::npos) << window.output;
  EXPECT_EQ(window.output.find("cannot load the window"), std::string::npos) << window.output;
}

// polkit: a local user in an active session may start the stopped agent, and
// nothing else: not stop or restart it, not start another unit.
TEST_F(InstalledTest, ALocalUserMayStartTheAgentAndNothingElse) {
  ASSERT_EQ(m().Shell("printf '[Service]\\nType=oneshot\\nRemainAfterExit=yes\\nExecStart=/bin/true\\n' "
                      "> /etc/systemd/system/caldrix-test-other.service && systemctl daemon-reload")
                .status,
            0);
  const Ran session = m().AsUser(kUser, "loginctl show-session \"$XDG_SESSION_ID\" -p Active -p Remote -p Seat");
  EXPECT_NE(session.output.find("Active=yes"), std::string::npos) << session.output;
  EXPECT_NE(session.output.find("Remote=no"), std::string::npos) << session.output;
  EXPECT_NE(session.output.find("Seat=seat0"), std::string::npos) << session.output;

  ASSERT_EQ(m().Exec({"systemctl", "stop", kUnit}).status, 0);
  ASSERT_FALSE(AgentActive());
  const Ran start = m().AsUser(kUser, "systemctl start CaldrixAgent.service && echo started");
  EXPECT_NE(start.output.find("started"), std::string::npos) << start.output;
  EXPECT_TRUE(AgentActive());

  for (const char* refused : {"systemctl stop CaldrixAgent.service", "systemctl restart CaldrixAgent.service",
                              "systemctl start caldrix-test-other.service"}) {
    const Ran r = m().AsUser(kUser, std::string(refused) + " 2>&1; echo exit=$?");
    EXPECT_NE(r.output.find("Interactive authentication required"), std::string::npos) << refused << ": " << r.output;
    EXPECT_EQ(r.output.find("exit=0"), std::string::npos) << refused;
  }
  EXPECT_TRUE(AgentActive());
  EXPECT_EQ(Show(m(), "caldrix-test-other.service", "ActiveState")["ActiveState"], "inactive");
  m().Exec({"rm", "-f", "/etc/systemd/system/caldrix-test-other.service"});
  m().Exec({"systemctl", "daemon-reload"});
}

// The installed client, as that user, through the installed agent: a "nat"
// item beside a port forward, a WebDAV drive; then the agent's package is
// upgraded under the running tunnel.
TEST_F(InstalledTest, TrustedConnectionThroughTheInstalledAgentSurvivesAnUpgrade) {
  NetnsOf inMachine(m().init());
  ASSERT_TRUE(inMachine.ok());
  // Everything below that listens or connects lives in the machine's network.
  ns_ = std::make_unique<wg::testing::Netns>();
  ASSERT_TRUE(ns_->ok());
  service_ = std::make_unique<TcpEchoServer>();
  const std::string peerIf = "cxi" + std::to_string(::getpid() % 100000);
  peer_ = std::make_unique<wg::testing::WireguardGo>(*ns_, peerIf, tmp_ + "/wireguard-go.log");
  ASSERT_TRUE(peer_->Start());
  const wg::SecretKey ours = wg::NewPrivateKey(), theirs = wg::NewPrivateKey();
  ASSERT_TRUE(peer_->Configure(wg::ToHex(theirs.bytes), {"listen-port", "51820", "peer",
                                                      KeyBase64(wg::PublicKey(ours.bytes)), "allowed-ips",
                                                      "10.92.0.2/32"}));
  ASSERT_EQ(ns_->Exec({"ip", "addr", "add", "10.92.0.1/24", "dev", peerIf}), 0);
  ASSERT_EQ(ns_->Exec({"ip", "link", "set", peerIf, "up"}), 0);

  const std::string webroot = tmp_ + "/webroot";
  fs::create_directories(webroot);
  std::ofstream(webroot + "/welcome.txt") << "hello from the share\n";
  // The portal hands out its credentials in item order: the trusted
  // connection's first, so a later request of one "nat" item gets it again.
  StartSim({{"shares", json::array({{{"prefix", "/dav/"}, {"root", webroot}}})},
            {"credentials",
             {{"webdav", json::array({{{"fakeUsername", "user"}, {"fakePassword", "pw"}}})},
              {"p2p", json::array({{{"p2pKey", "key-n"},
                                    {"p2pMode", "nat"},
                                    {"upstreamAddress", "10.92.0.2/24"},
                                    {"wgAllowedIPs", {"10.92.0.1/32"}},
                                    {"wgServerPublicKey", KeyBase64(wg::PublicKey(theirs.bytes))},
                                    {"wgClientPrivateKey", KeyBase64(ours.bytes)}},
                                   {{"p2pKey", "key-f"}, {"p2pMode", "localproxy"}, {"upstreamAddress", "127.0.0.1"}}})}}},
            {"tunnels", json::array({{{"key", "key-n"}, {"mode", "nat"}, {"upstream", ns_->ns_ip() + ":51820"}},
                                     {{"key", "key-f"}, {"mode", "localproxy"}, {"upstream", service_->Address()}}})}});
  // The machine trusts the simulator's CA: the client's portal calls and the
  // agent's tunnel streams both verify it.
  fs::copy_file(sim_->caFile, m().root() + "/usr/local/share/ca-certificates/caldrix-test.crt",
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(m().Exec({"update-ca-certificates"}).status, 0);
  // The administrator approves the simulator as a portal, through the
  // machine's own list (a headless client asks nobody).
  fs::create_directories(m().root() + "/etc/caldrix");
  std::ofstream(m().root() + "/etc/caldrix/approved-portals") << sim_->url << "\n";

  // The installed client, headless, as the user in a session; its events
  // file is read from here.
  const int port = FreePort();
  api_ = "http://127.0.0.1:" + std::to_string(port);
  events_ = m().root() + "/home/alice/events.jsonl";
  out_ = tmp_ + "/client-output.txt";
  const Ran client = m().StartAsUser(kUser, "caldrix-client-alice",
                                     {"/usr/bin/caldrix_client", "--headless", "--events=/home/alice/events.jsonl"},
                                     {"CALDRIX_API_ADDR=127.0.0.1:" + std::to_string(port),
                                      "CALDRIX_COMPAT_URL=" + sim_->compatibilityUrl});
  ASSERT_EQ(client.status, 0) << client.output;
  const auto clientLog = [&] { return m().Exec({"journalctl", "-u", "caldrix-client-alice", "--no-pager"}).output; };
  ASSERT_TRUE(WaitUntil([&] { return HttpCall("OPTIONS", api_ + "/wdc").error.empty(); }, 30s)) << clientLog();

  const std::string uuid = Bulk("p2p", json::array({Resource("tc", sim_->url, {{"p2pMode", "nat"}}),
                                                    Resource("fwd", sim_->url, {{"port", 443}, {"p2pMode", "localproxy"}})}));
  ASSERT_FALSE(uuid.empty());
  WaitSecrets(uuid, 2);
  Message("p2p", uuid, "askCredentialP2P");
  ASSERT_TRUE(WaitStatus("p2p", "tc", kConnected, 40s)) << LastUpdateText(uuid) << clientLog();
  ASSERT_TRUE(WaitStatus("p2p", "fwd", kConnected, 10s)) << LastUpdateText(uuid);
  EXPECT_EQ(wg::testing::Run({"ping", "-c", "3", "-W", "5", "-I", "CaldrixTun0", "10.92.0.1"}), 0);
  // Only the requesting user's traffic is routed into that user's tunnel:
  // the echo runs as alice (same uid outside the machine), with the
  // system's python, from a folder that user can read.
  const Ran uid = m().Exec({"id", "-u", kUser});
  ASSERT_EQ(uid.status, 0) << uid.output;
  const std::string id = uid.output.substr(0, uid.output.find_first_not_of("0123456789"));
  const std::string echoDir = tmp_ + "/echo";
  fs::create_directories(echoDir);
  ::chmod(tmp_.c_str(), 0711);
  ::chmod(echoDir.c_str(), 0755);
  const std::vector<std::string> asAlice = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                            "/usr/bin/env", "PATH=/usr/bin:/bin"};
  EXPECT_TRUE(wg::testing::TcpEchoIntact(*ns_, "10.92.0.1", 7070, std::size_t{1} << 20, echoDir, asAlice))
      << ReadFile(echoDir + "/echo-client.txt");
  const std::string forward = Body(uuid, "fwd").value("socket", "");
  ASSERT_FALSE(forward.empty());
  EXPECT_TRUE(EchoesConcurrently(forward, 5));

  const std::string share = Bulk("wdc", json::array({Resource("share", sim_->ShareUrl("/dav/"), {{"name", "Team"}, {"sfType", "webdav"}})}));
  ASSERT_FALSE(share.empty());
  WaitSecrets(share, 1);
  Message("wdc", share, "askCredential");
  ASSERT_TRUE(WaitStatus("wdc", "share", kConnected)) << LastUpdateText(share) << clientLog();
  const std::string letter = Status("wdc", "share").value("driveLetter", "");
  ASSERT_FALSE(letter.empty());
  const std::string readDrive = "cat /home/alice/CaldrixDrives/" + letter.substr(0, 1) + "/welcome.txt";
  EXPECT_EQ(m().AsUser(kUser, readDrive).output, "hello from the share\n");
  const Ran journalTunnel = m().Exec({"journalctl", "-u", kUnit, "-o", "cat", "--no-pager"});
  EXPECT_NE(journalTunnel.output.find("tunnel started"), std::string::npos) << journalTunnel.output;

  // The upgrade restarts the agent under the running tunnel.
  const std::string pidBefore = Show(m(), kUnit, "MainPID")["MainPID"];
  const Ran upgrade = AptInstall(upgradeDebs_, "caldrix-upgrade");
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  EXPECT_EQ(m().Exec({"dpkg-query", "-W", "-f=${Version}", "caldrix-agent"}).output, "3.0.2-2");
  EXPECT_TRUE(AgentActive());
  EXPECT_NE(Show(m(), kUnit, "MainPID")["MainPID"], pidBefore);
  // The item ends with its reason, in the page's status and the window's events.
  ASSERT_TRUE(WaitStatus("p2p", "tc", kError, 30s)) << LastUpdateText(uuid);
  EXPECT_FALSE(LastUpdateText(uuid).empty());
  std::cout << "after the upgrade the item reads: " << LastUpdateText(uuid) << "\n";
  EXPECT_TRUE(WaitUntil([] { return wg::testing::Run({"ip", "link", "show", "dev", "CaldrixTun0"}) != 0; }, 15s));
  // The forward and the drive never depended on the agent.
  EXPECT_EQ(Status("p2p", "fwd")["status"], kConnected);
  EXPECT_TRUE(EchoesConcurrently(forward, 3));
  EXPECT_EQ(m().AsUser(kUser, readDrive).output, "hello from the share\n");
  const Ran journal = m().Exec({"journalctl", "-u", kUnit, "-o", "cat", "--no-pager"});
  EXPECT_NE(journal.output.find("Caldrix Agent stopping"), std::string::npos) << journal.output;
  EXPECT_NE(journal.output.find("tunnel ended"), std::string::npos) << journal.output;

  // A new trusted connection works without restarting the client.
  const std::string again = Bulk("p2p", json::array({Resource("tc2", sim_->url, {{"p2pMode", "nat"}})}));
  ASSERT_FALSE(again.empty());
  WaitSecrets(again, 1);
  Message("p2p", again, "askCredentialP2P");
  ASSERT_TRUE(WaitStatus("p2p", "tc2", kConnected, 40s)) << LastUpdateText(again) << clientLog();
  EXPECT_EQ(wg::testing::Run({"ping", "-c", "3", "-W", "5", "-I", "CaldrixTun0", "10.92.0.1"}), 0);

  EXPECT_EQ(m().Exec({"systemctl", "stop", "caldrix-client-alice"}).status, 0);
  peer_.reset();
  ns_.reset();
  service_.reset();
  sim_.reset();
}

// Recovery: after each kill -9 systemd starts the agent again 5, 15, then 60 s
// later, measured from the kill to systemd's start of the new process (both
// on this machine's monotonic clock, which the container shares).
TEST_F(InstalledTest, CrashesAreRestartedAfter5Then15Then60Seconds) {
  m().Exec({"rm", "-f", "/var/lib/caldrix/recovery"});
  ASSERT_TRUE(AgentActive());
  const double expected[] = {5, 15, 60};
  for (const double want : expected) {
    const auto before = Show(m(), kUnit, "MainPID");
    const double killedAt = MonotonicSeconds();
    ASSERT_EQ(m().Shell("kill -9 " + before.at("MainPID")).status, 0);
    std::map<std::string, std::string> now;
    ASSERT_TRUE(WaitUntil(
        [&] {
          now = Show(m(), kUnit, "MainPID,ActiveState,ExecMainStartTimestampMonotonic");
          return now["ActiveState"] == "active" && now["MainPID"] != before.at("MainPID") && now["MainPID"] != "0";
        },
        std::chrono::seconds(static_cast<int>(want) + 30)))
        << "no restart after " << want << " s";
    const double startedAt = std::stod(now["ExecMainStartTimestampMonotonic"]) / 1e6;
    const double delay = startedAt - killedAt;
    std::cout << "restart after " << delay << " s (expected " << want << ")\n";
    EXPECT_GE(delay, want - 0.5);
    EXPECT_LE(delay, want + 3.0);
  }
  EXPECT_EQ(m().Exec({"cat", "/var/lib/caldrix/recovery"}).output.substr(0, 2), "3 ");
}

// Removal stops the agent and takes its unit; purge leaves nothing of ours.
TEST_F(InstalledTest, RemoveStopsTheAgentAndPurgeLeavesNothing) {
  const Ran remove = m().Exec({"apt-get", "remove", "-y", "-q", "caldrix-client", "caldrix-agent"});
  ASSERT_EQ(remove.status, 0) << remove.output;
  EXPECT_EQ(Show(m(), kUnit, "LoadState")["LoadState"], "not-found");
  EXPECT_FALSE(fs::exists(m().root() + "/lib/systemd/system/CaldrixAgent.service"));
  EXPECT_EQ(m().Shell("for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = caldrix-agent ] && echo $p; done; true").output,
            "")
      << "the agent still runs";
  EXPECT_FALSE(m().Exec({"test", "-S", "/run/caldrix/agent.sock"}).status == 0);
  // Its logs stay until purge.
  EXPECT_TRUE(fs::exists(m().root() + "/var/log/caldrix"));

  // The client had nothing to keep; the agent keeps its logs and the crash
  // count until purge.
  EXPECT_NE(m().Exec({"dpkg-query", "-W", "-f=${Status}", "caldrix-agent"}).output.find("config-files"),
            std::string::npos);
  const Ran purge = m().Exec({"apt-get", "purge", "-y", "-q", "caldrix-agent"});
  ASSERT_EQ(purge.status, 0) << purge.output;
  EXPECT_FALSE(fs::exists(m().root() + "/var/log/caldrix"));
  EXPECT_FALSE(fs::exists(m().root() + "/var/lib/caldrix"));
  const std::set<std::string> after = FileList(m().root());
  std::vector<std::string> left;
  std::set_difference(after.begin(), after.end(), before_.begin(), before_.end(), std::back_inserter(left));
  std::string list;
  for (const auto& f : left) list += f + "\n";
  EXPECT_TRUE(left.empty()) << "left after purge:\n" << list;
}

}  // namespace
}  // namespace caldrix::testing
