/*
 * Integration tests for the credential step of a request task, run against the portal simulator, a
 * fake host and real local tunnels. CredentialOpsTest points the task's tunnel hooks at a
 * reverse-proxy service and a trusted-connection manager that records what it is asked to start.
 * Each test makes a request, waits for the session phase, and sends askCredential or
 * askCredentialP2P. It then checks the mounts the fake host recorded, item statuses and bodies in
 * the registry, update texts, log records and portal calls. OpFailureTest runs every failure case
 * through the same steps and checks that the task ends with the error and leaves no mount or
 * tunnel behind.
 */
#include <gtest/gtest.h>

#include "forward/tunnel_service.hpp"
#include "support/request_task_fixture.hpp"
#include "support/loopback_peers.hpp"
#include "trusted/manager.hpp"

namespace caldrix::testing {
namespace {

using nlohmann::json;

// Base64 keys used as the valid half of a WireGuard key pair; the P2P test expects the session to
// carry them as the hex strings its loop builds.
const char* const kClientKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const char* const kServerKey = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
// Config with a single WebDAV credential, for cases where only the mount path matters.
const json kOneWebDavShare = {{"credentials", {{"webdav", json::array({{{"fakeUsername", "u"}}})}}}};

// The trusted-connection engine comes later; this manager records what it
// is asked to start and hands out tunnels that stay open.
class RecordingManager : public trusted::Manager {
 public:
  // Its Done signal closes only when Close is called, so any watcher sees the tunnel stay open for
  // the whole test.
  class OpenTunnel : public trusted::Tunnel {
   public:
    void Close() override { done_.Close(); }
    std::pair<std::string, std::optional<Error>> CloseReason() const override {
      return {"client_request", std::nullopt};
    }
    const Done& DoneSignal() const override { return done_; }
    std::string InterfaceName() const override { return "CaldrixTun0"; }
    Result<std::string> IpcGet() const override { return Fail("no engine here"); }

   private:
    Done done_;
  };

  // Reports itself available, so the NAT path goes on to StartVPNTunnel.
  std::pair<bool, std::string> Available() override { return {true, ""}; }
  void Shutdown() override {}
  // Each call is appended under mu and gets a fresh open tunnel, so a test can count the starts
  // and read the session exactly as the task built it.
  Result<std::shared_ptr<trusted::Tunnel>> StartVPNTunnel(const std::string& id,
                                                      const trusted::VPNSession& session) override {
    std::lock_guard lock(mu);
    started.emplace_back(id, session);
    return std::make_shared<OpenTunnel>();
  }

  std::mutex mu;
  // Filled from the task's thread; the tests read it only after waiting for the operation's
  // completion log.
  std::vector<std::pair<std::string, trusted::VPNSession>> started;
};

class CredentialOpsTest : public RequestTaskTest {
 protected:
  void SetUp() override {
    RequestTaskTest::SetUp();
    // The hooks read tunnels_ and manager_ when they are called, not when they are set. They
    // therefore see the service StartWithClient makes and any manager a test installs before
    // starting.
    configureEnv_ = [this](requests::RequestTaskEnv& env) {
      // Short interval, so several ping calls reach the simulator within a test's wait.
      env.pingInterval = 200ms;
      env.startTunnel = [this](const std::string& uuid, const std::string& objId,
                               const std::string& secret, int port, const std::string& upstream,
                               const std::string& downstream) {
        return tunnels_->StartTunnel(uuid, objId, secret, port, upstream, downstream);
      };
      env.quitTunnel = [this](const std::string& address) { tunnels_->QuitTunnel(address); };
      env.startVPNTunnel = [this](const std::string& objId, const trusted::VPNSession& session) {
        return manager_->StartVPNTunnel(objId, session);
      };
      // Only the request UUID and item id are kept, so a test can compare tracked_ against the
      // expected pairs.
      env.watchVPNTunnel = [this](const std::string& uuid, const std::string& objId,
                                  std::shared_ptr<trusted::Tunnel>) {
        std::lock_guard lock(mu_);
        tracked_.emplace_back(uuid, objId);
      };
    };
  }
  void TearDown() override {
    // tunnels_ is null when a test stops before StartWithClient. Quitting here closes every
    // forward before the base fixture stops the simulator.
    if (tunnels_) tunnels_->QuitAllTunnels();
    RequestTaskTest::TearDown();
  }

  // The tunnel service reads its trust anchors when it is made, so only once
  // the simulator's CA is trusted.
  void StartWithClient(json config) {
    RequestTaskTest::StartWithClient(std::move(config));
    // Must come after the base start, which makes the simulator's CA trusted.
    tunnels_ = forward::NewReverseProxyService(runner_.Context(), log::Logger());
  }

  // Session phase done: every item holds its secret.
  requests::RequestPtr Granted(const std::string& type, int items, const std::string& kind) {
    auto request = MakeRequest(type, items, kind);
    Start(request);
    // One update for the worker plus one "Secret received" per item; for 3 items that is 4
    // updates.
    EXPECT_TRUE(WaitUpdates(static_cast<std::size_t>(items) + 1));
    return request;
  }

  static void MakeSmb(std::vector<records::Browser2ClientData>& items, std::size_t i,
                      const std::string& url, const std::string& sfType) {
    // Assumes the item holds a WDC body; callers use it only on WDC requests.
    auto* body = items[i].GetWDCBody();
    body->Url = url;
    body->SfType = sfType;
  }

  // Reads item "obj-<i>" as the registry holds it now.
  template <class F>
  auto Item(const requests::RequestPtr& request, std::size_t i, F read) {
    // Looks the item up by request UUID and "obj-<i>", so a removed item shows up as a test
    // failure rather than a crash.
    auto item = registry_->Item(request->UUID, "obj-" + std::to_string(i));
    EXPECT_TRUE(item) << "obj-" << i << " is gone";
    if (!item) {
      // An empty body of the request's kind, so the read itself stays safe.
      item.emplace();
      if (request->Type == "p2p") {
        item->Body = records::Browser2ClientP2PBody{};
      } else {
        item->Body = records::Browser2ClientWDCBody{};
      }
    }
    return read(*item);
  }

  std::vector<std::string> UpdateTexts() {
    std::vector<std::string> out;
    // values[3] holds the update text; values[4] holds the item id when the update concerns one
    // item.
    for (const auto& u : Updates()) out.push_back(u.values[3]);
    return out;
  }

  int CountLogs(const std::string& msg) {
    int n = 0;
    // Adds each exact match as 1.
    for (const auto& r : sink_->Records()) n += r.msg == msg;
    return n;
  }

  std::vector<json> CallsNamed(const std::string& name) {
    std::vector<json> out;
    for (auto& c : sim_->Calls()) {
      // value() with a default skips recorded calls that have no "call" field.
      if (c.value("call", "") == name) out.push_back(c);
    }
    return out;
  }

  std::unique_ptr<forward::TunnelService> tunnels_;
  // Default for every test; OpFailureTest swaps it for the unavailable manager in one case.
  std::shared_ptr<trusted::Manager> manager_ = std::make_shared<RecordingManager>();
  std::vector<std::pair<std::string, std::string>> tracked_;
};

TEST_F(CredentialOpsTest, WebDavSharesMountWithTheFirstCredentialAndStartOnePingTicker) {
  StartWithClient({{"credentials",
                    {{"webdav", json::array({{{"fakeUsername", "alice"}, {"fakePassword", "pw"}}})}}}});
  auto request = Granted("wdc", 3, "wdc");
  ASSERT_TRUE(Send(request, "askCredential", json::object()));
  // An item's status is set before its update goes out: wait for both.
  ASSERT_TRUE(WaitUntil([&] {
    // 8 updates: the 4 from the session phase, one "Connecting to WebDAV..." and one "Connected to
    // WebDAV" per share.
    return Statuses(request) == std::vector<records::ItemStatus>(3, records::ItemStatus::SUCCESS) &&
           UpdateTexts().size() >= 8;
  }, 15s));

  const auto mounts = os_->Mounts();
  ASSERT_EQ(mounts.size(), 3u);
  // The fake host hands out letters in item order, so item i gets letters[i].
  const char* letters[] = {"G", "H", "I"};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string objId = "obj-" + std::to_string(i);
    EXPECT_EQ(mounts[i].uuid, "req-1");
    EXPECT_EQ(mounts[i].objId, objId);
    EXPECT_EQ(mounts[i].url, sim_->url + "/dav/" + objId);
    EXPECT_EQ(mounts[i].credential.FakeUsername, "alice") << i;
    EXPECT_EQ(mounts[i].letter, letters[i]);
    // Each mount carries its own item's secret, and the chosen letter is written back to the item
    // as its DrivePath.
    EXPECT_EQ(mounts[i].secret, Item(request, i, [](auto& d) { return d.Secret; }));
    EXPECT_EQ(Item(request, i, [](auto& d) { return d.GetWDCBody()->DrivePath; }), letters[i]);
  }
  EXPECT_EQ(UpdateTexts(), (std::vector<std::string>{
                               "Request processed by worker", "Secret received (obj-0)",
                               "Secret received (obj-1)", "Secret received (obj-2)",
                               "Connecting to WebDAV...", "Connected to WebDAV",
                               "Connected to WebDAV", "Connected to WebDAV"}));
  const auto updates = Updates();
  // The shared "Connecting" update has no item id; the per-share "Connected" updates carry it as a
  // fifth value.
  EXPECT_EQ(updates[4].values.size(), 4u);
  EXPECT_EQ(updates[7].values[4], "obj-2");

  // The credentials were asked once, for item 0, on its share URL.
  const auto asks = CallsNamed("askCredential");
  ASSERT_EQ(asks.size(), 1u);
  // The one credential call targets item 0's share path and carries the WebDAV header and the
  // host's OS name.
  EXPECT_EQ(asks[0].at("target"), "/dav/obj-0");
  EXPECT_TRUE(HasRecordedHeader(asks[0], "X-WebDAV"));
  EXPECT_EQ(RecordedHeader(asks[0], "x-os-name"), "Debian GNU/Linux");

  // One ticker for the request, pinging every share.
  ASSERT_TRUE(WaitUntil([&] { return CallsNamed("ping").size() >= 6; }, 15s));
  EXPECT_EQ(CountLogs("[Periodic] Started periodic communication after WebDAV mount"), 1);
  // A successful mount leaves the task running.
  EXPECT_FALSE(taskEnded_.IsClosed());
}

TEST_F(CredentialOpsTest, SmbSharesAreMountedThroughTunnelsAndAFailedMountStopsItsTunnel) {
  // Echo server on the smb-key tunnel's upstream, so bytes sent through the tunnel come back
  // unchanged.
  TcpEchoServer fileServer;
  StartWithClient(
      {{"credentials",
        {{"smb", json::array({{{"p2pKey", "smb-key"}, {"upstreamAddress", "127.0.0.1"},
                               {"fakeUsername", "bob"}, {"fakePassword", "pw2"}}})}}},
       {"tunnels", json::array({{{"key", "smb-key"}, {"mode", "smb"}, {"upstream", fileServer.Address()}}})}});
  auto request = MakeRequest("wdc", 2, "wdc", [](auto& items) {
    // Item 0 decides: item 1 is treated as an SMB share as well.
    MakeSmb(items, 0, "smb://fileserver/team docs", "SMB");
    // Item 1 is a WebDAV share by its own type (its secret comes from its
    // share URL), yet it is mounted as an SMB share.
    items[0].GetWDCBody()->SmbDomain = "CORP";
  });
  request->CallerOrigin = "https://portal.example";
  Start(request);
  ASSERT_TRUE(WaitUpdates(3));
  // Set after the session phase, so only the credential step's mount of obj-1 fails.
  os_->failingMount = "obj-1";
  ASSERT_TRUE(Send(request, "askCredential", json::object()));
  // One failed mount ends the whole task.
  ASSERT_TRUE(taskEnded_.WaitFor(15s));

  EXPECT_EQ(Statuses(request), (std::vector<records::ItemStatus>{records::ItemStatus::SUCCESS, records::ItemStatus::ERROR}));
  const auto mounts = os_->Mounts();
  ASSERT_EQ(mounts.size(), 2u);
  const std::string socket0 = Item(request, 0, [](auto& d) { return d.GetWDCBody()->Socket; });
  ASSERT_FALSE(socket0.empty());
  // The share URL is rewritten onto the tunnel's local socket, with the space percent-encoded and
  // the SMB domain added as a query.
  EXPECT_EQ(mounts[0].url, "smb://" + socket0 + "/team%20docs?domain=CORP");
  // Its waiting files belong to the share and the page's origin, not to a
  // tunnel that changes with every mount.
  EXPECT_EQ(mounts[0].owner.shareUrl, "smb://fileserver/team docs");
  EXPECT_EQ(mounts[0].owner.origin, "https://portal.example");
  EXPECT_EQ(mounts[0].credential.FakeUsername, "bob");
  EXPECT_EQ(Item(request, 0, [](auto& d) { return d.GetWDCBody()->DrivePath; }), "G");

  // The share's tunnel carries bytes to the file server behind the portal.
  TcpClient smbClient(socket0);
  ASSERT_TRUE(smbClient.Connected());
  ASSERT_TRUE(smbClient.Send("negotiate"));
  EXPECT_EQ(smbClient.Read(9), "negotiate");

  // The failed share's tunnel is gone and its socket cleared.
  const std::string mount1 = mounts[1].url;
  ASSERT_TRUE(mount1.starts_with("smb://127.0.0.1:")) << mount1;
  const std::string socket1 = mount1.substr(6, mount1.find('/', 6) - 6);
  EXPECT_TRUE(mount1.ends_with("/dav/obj-1")) << mount1;
  EXPECT_TRUE(Item(request, 1, [](auto& d) { return d.GetWDCBody()->Socket; }).empty());
  // The failed share's tunnel stops accepting connections within 5s.
  EXPECT_TRUE(WaitUntil([&] { return !TcpClient(socket1).Connected(); }, 5s));
  // Only item 0's tunnel remains.
  EXPECT_EQ(tunnels_->ListTunnels().size(), 1u);

  const auto last = Updates().back().values;
  EXPECT_EQ(last[3], "mount refused by the share");
  EXPECT_EQ(last[4], "obj-1");
  EXPECT_TRUE(sink_->Has(log::Level::Error, "Error while opening WebDAV"));
  // No ping ticker starts when any mount failed.
  EXPECT_EQ(CountLogs("[Periodic] Started periodic communication after WebDAV mount"), 0);
  const auto asks = CallsNamed("askCredential");
  ASSERT_EQ(asks.size(), 1u);
  // The SMB path asks for credentials once, on the P2P target rather than a share path.
  EXPECT_EQ(asks[0].at("target"), "/api/p2p");
}

TEST_F(CredentialOpsTest, P2pItemsBecomeForwardsAndTrustedConnections) {
  TcpEchoServer service;
  // Three credentials, used in item order: a local proxy, a NAT session and an unknown mode.
  StartWithClient(
      {{"credentials",
        {{"p2p", json::array({{{"p2pKey", "lp-key"}, {"p2pMode", "localproxy"}, {"upstreamAddress", "127.0.0.1"}},
                              {{"p2pKey", "nat-key"}, {"p2pMode", "nat"}, {"upstreamAddress", "10.8.0.5/24"},
                               {"wgServerPublicKey", kServerKey}, {"wgClientPrivateKey", kClientKey},
                               {"wgAllowedIPs", {"10.8.0.0/24", "192.168.7.0/24"}},
                               {"wgSessionTTLSec", 172800}},
                              {{"p2pKey", "other"}, {"p2pMode", "relay"}}})}}},
       {"tunnels", json::array({{{"key", "lp-key"}, {"mode", "localproxy"}, {"upstream", service.Address()}}})}});
  auto request = Granted("p2p", 3, "p2p");
  // Taken before the send, so ExpiresAt minus this bounds the lifetime the task chose.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(Send(request, "askCredentialP2P", json::object()));
  ASSERT_TRUE(WaitUntil([&] { return sink_->Has(log::Level::Debug, "askCredentialP2P completed"); }, 15s));

  EXPECT_EQ(Statuses(request), (std::vector<records::ItemStatus>{records::ItemStatus::SUCCESS, records::ItemStatus::SUCCESS,
                                                        records::ItemStatus::CONNECTING}));
  EXPECT_FALSE(taskEnded_.IsClosed());
  EXPECT_EQ(UpdateTexts().back(), "Trusted connection active");

  // The forward reaches the service behind the portal.
  const auto body0 = Item(request, 0, [](auto& d) { return *d.GetP2PBody(); });
  EXPECT_EQ(body0.P2PMode, "localproxy");
  TcpClient client(body0.Socket);
  ASSERT_TRUE(client.Connected()) << body0.Socket;
  ASSERT_TRUE(client.Send("hello"));
  EXPECT_EQ(client.Read(5), "hello") << ReadFile(sim_->tunnelsFile);

  // The trusted connection got the converted keys and the capped lifetime.
  auto& recording = dynamic_cast<RecordingManager&>(*manager_);
  ASSERT_EQ(recording.started.size(), 1u);
  const auto& [id, session] = recording.started[0];
  EXPECT_EQ(id, "obj-1");
  EXPECT_EQ(session.SessionKey, "nat-key");
  EXPECT_EQ(session.ServerAddr, sim_->tunnelAddress);
  EXPECT_EQ(session.AssignedIP, "10.8.0.5/24");
  std::string clientHex, serverHex;
  // Expected hex forms: 32 two-character bytes each, 64 characters in all.
  for (int i = 0; i < 32; ++i) {
    clientHex += "01";
    serverHex += "02";
  }
  EXPECT_EQ(session.ClientPrivateKey, clientHex);
  EXPECT_EQ(session.ServerPublicKey, serverHex);
  EXPECT_EQ(session.AllowedIPs, (std::vector<std::string>{"10.8.0.0/24", "192.168.7.0/24"}));
  // The interface name is left empty in the session the task builds.
  EXPECT_TRUE(session.InterfaceName.empty());
  const auto lifetime = session.ExpiresAt - before;
  // The declared 172800 seconds exceeds the client's cap and is clamped to 24h; the extra minute
  // covers the time the test takes.
  EXPECT_GE(lifetime, 24h);
  EXPECT_LT(lifetime, 24h + 1min);
  EXPECT_TRUE(sink_->Has(log::Level::Warn, "server-declared WG session TTL exceeds client cap; clamping"));
  // Only the NAT item's tunnel is handed to the watcher.
  EXPECT_EQ(tracked_, (std::vector<std::pair<std::string, std::string>>{{"req-1", "obj-1"}}));

  const auto body1 = Item(request, 1, [](auto& d) { return *d.GetP2PBody(); });
  EXPECT_EQ(body1.P2PMode, "nat");
  EXPECT_EQ(body1.Socket, "10.8.0.5");
  // 86400 seconds is the clamped 24h.
  EXPECT_EQ(body1.SessionTTLSec, 86400);
  EXPECT_EQ(body1.AllowedIPs, session.AllowedIPs);
  EXPECT_FALSE(body1.ExpiresAt.empty());

  const auto body2 = Item(request, 2, [](auto& d) { return *d.GetP2PBody(); });
  EXPECT_EQ(body2.P2PMode, "relay");
  // The unknown mode gets no socket, only a warning.
  EXPECT_TRUE(body2.Socket.empty());
  EXPECT_TRUE(sink_->Has(log::Level::Warn, "Unknown P2PMode, nothing done for this item"));
}

TEST_F(CredentialOpsTest, NoMountStartsOnceTheClientIsShuttingDown) {
  StartWithClient(kOneWebDavShare);
  auto request = Granted("wdc", 2, "wdc");
  // The client starts to shut down while the operation runs.
  os_->onFindLetters = [this] { appDone_.Close(); };
  ASSERT_TRUE(Send(request, "askCredential", json::object()));
  ASSERT_TRUE(taskEnded_.WaitFor(15s));
  EXPECT_TRUE(os_->Mounts().empty());
  const auto last = Updates().back().values;
  EXPECT_EQ(last[3], "the client is shutting down");
  // The shutdown error is reported against the first item.
  EXPECT_EQ(last[4], "obj-0");
  EXPECT_TRUE(sink_->Has(log::Level::Error, "Error while opening WebDAV"));
}

// One failure case. An empty wantObjId means the error concerns no single item, so both items end
// as ERROR. Otherwise the first item is ERROR and the second is still CONNECTING.
struct OpFailure {
  std::string name;
  json config;
  std::string kind;  // "wdc", "smb" or "p2p"
  // Adjusts the fake host before the task starts; null means the host is left as it is.
  std::function<void(FixedOsManager&)> host;
  std::string wantText;  // prefix of the error text shown
  std::string wantLog;
  std::string wantObjId;
  // Whether the error alert event for an already mounted share must appear.
  bool alert = false;
};

// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const OpFailure& c, std::ostream* os) { *os << c.name; }

class OpFailureTest : public CredentialOpsTest, public ::testing::WithParamInterface<OpFailure> {};

json P2pCredentials(json list) { return {{"credentials", {{"p2p", std::move(list)}}}}; }
json NatCredential(const std::string& serverKey, const std::string& clientKey) {
  return P2pCredentials(json::array({{{"p2pMode", "nat"}, {"upstreamAddress", "10.8.0.5/24"},
                                      {"wgServerPublicKey", serverKey}, {"wgClientPrivateKey", clientKey}}}));
}
// The portal answers askCredential with `body` as it stands.
json Reply(const std::string& body) {
  // A status of 200 gets past the status check, so the body's shape is what gets tested.
  return {{"failures", {{{"call", "askCredential"}, {"status", 200}, {"body", body}}}}};
}

TEST_P(OpFailureTest, EndsTheTaskThroughTheFailurePath) {
  const auto& c = GetParam();
  if (c.name == "TrustedConnectionsUnavailable") {
    // Installed before StartWithClient; the env hook reads manager_ when the task calls it.
    manager_ = trusted::NewUnavailableManager(log::Logger(), "trusted connections are not available here");
  }
  StartWithClient(c.config);
  // An SMB case still uses a WDC request, with both items given SMB URLs and types.
  auto request = MakeRequest(c.kind == "p2p" ? "p2p" : "wdc", 2, c.kind == "p2p" ? "p2p" : "wdc",
                             [&](auto& items) {
                               if (c.kind != "smb") return;
                               MakeSmb(items, 0, "smb://fs/a", "smb");
                               MakeSmb(items, 1, "smb://fs/b", "smb");
                             });
  // Applied before Start, so the host is in its failing state when the credential step runs.
  if (c.host) c.host(*os_);
  Start(request);
  // 3 updates: the worker update plus one secret per item.
  ASSERT_TRUE(WaitUpdates(3));
  ASSERT_TRUE(Send(request, c.kind == "p2p" ? "askCredentialP2P" : "askCredential", json::object()));
  ASSERT_TRUE(taskEnded_.WaitFor(15s));

  const auto last = Updates().back().values;
  ASSERT_EQ(last.size(), 5u);
  EXPECT_TRUE(last[3].get<std::string>().starts_with(c.wantText)) << last[3];
  EXPECT_EQ(last[4], c.wantObjId);
  EXPECT_TRUE(sink_->Has(log::Level::Error, c.wantLog)) << c.wantLog;
  const auto want = c.wantObjId.empty()
                        ? std::vector<records::ItemStatus>(2, records::ItemStatus::ERROR)
                        : std::vector<records::ItemStatus>{records::ItemStatus::ERROR, records::ItemStatus::CONNECTING};
  EXPECT_EQ(Statuses(request), want);
  bool alerted = false;
  for (const auto& e : Events()) {
    // Only a case with alert set expects this exact event values array.
    alerted |= e.name == "alert" &&
               e.values == json::array({{{"msg", "WebDAV already mounted, please unmount it first"},
                                         {"type", "error"}}});
  }
  EXPECT_EQ(alerted, c.alert);
  // Every failure path leaves no mount and no tunnel.
  EXPECT_TRUE(os_->Mounts().empty());
  EXPECT_TRUE(tunnels_->ListTunnels().empty());
}

// The last argument names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(
    Operations, OpFailureTest,
    ::testing::Values(
        OpFailure{"CredentialCallRefused",
                  {{"failures", {{{"call", "askCredential"}, {"status", 500}, {"body", R"({"message":"boom"})"}}}}},
                  "wdc", nullptr, "Received non-200 status code: 500, message: boom",
                  "Error requesting WebDAV credentials", ""},
        OpFailure{"WebDavReplyNotAList", Reply(R"({"fakeUsername":"u"})"), "wdc", nullptr,
                  "credentials reply is object, not a list of", "Error decoding WebDAV credentials array", ""},
        OpFailure{"WebDavListEmpty", {{"credentials", {{"webdav", json::array()}}}}, "wdc", nullptr,
                  "empty credentials array", "[WDC] Empty credentials", ""},
        OpFailure{"SmbListEmpty", {{"credentials", {{"smb", json::array()}}}}, "smb", nullptr,
                  "empty credentials array", "[SMB] Empty credentials", ""},
        OpFailure{"SmbReplyNotAList", Reply(R"("x")"), "smb", nullptr,
                  "credentials reply is string, not a list of", "Error decoding SMB credentials array", ""},
        OpFailure{"P2pListEmpty", P2pCredentials(json::array()), "p2p", nullptr, "empty credentials array",
                  "Empty P2P credentials", ""},
        OpFailure{"P2pReplyNotAList", Reply("7"), "p2p", nullptr, "credentials reply is number, not a list of",
                  "Error decoding P2P credentials array", ""},
        OpFailure{"NoDriveLetters", kOneWebDavShare, "wdc",
                  [](FixedOsManager& os) { os.letters = Fail("no free drive letter"); },
                  "no free drive letter", "Error while finding available drive letters", ""},
        OpFailure{"MountCheckFails", kOneWebDavShare, "wdc", [](FixedOsManager& os) { os.mountCheckFails = true; },
                  "not available", "Error while checking if WebDAV is mounted", "obj-0"},
        OpFailure{"AlreadyMounted", kOneWebDavShare, "wdc",
                  [](FixedOsManager& os) { os.alreadyMounted = "/dav/obj-0"; },
                  "WebDAV already mounted, please unmount it first",
                  "WebDAV already mounted, skipping mount, please unmount it first", "obj-0", true},
        // No name lookup leaves the machine: the address does not even split.
        OpFailure{"DownstreamNotAnAddress",
                  P2pCredentials(json::array({{{"p2pMode", "localproxy"}, {"url", "127.0.0.1:1"}, {"port", 443}}})),
                  "p2p", nullptr, "invalid downstream address 127.0.0.1:1:443: ",
                  "Invalid downstream address format", "obj-0"},
        OpFailure{"WgServerKeyInvalid", NatCredential("not-a-key!", kClientKey), "p2p", nullptr,
                  "expected base64 (output of wg genkey/pubkey)",
                  "WG server key invalid", "obj-0"},
        OpFailure{"WgClientKeyInvalid", NatCredential(kServerKey, "AQID"), "p2p", nullptr,
                  "wrong key length: 3 bytes (expected 32)",
                  "WG client key invalid", "obj-0"},
        OpFailure{"TrustedConnectionsUnavailable", NatCredential(kServerKey, kClientKey), "p2p", nullptr,
                  "trusted connection unavailable: trusted connections are not available here",
                  "Error while starting trusted connection",
                  "obj-0"}),
    [](const ::testing::TestParamInfo<OpFailure>& p) { return p.param.name; });

}  // namespace
}  // namespace caldrix::testing
