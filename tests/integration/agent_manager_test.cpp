// The client's agent manager against the real agent program (with the
// tunnel double) and against a scripted agent for the answers a real one
// does not give on demand (other versions, silence, odd replies).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "support/agent_process.hpp"
#include "support/capture_sink.hpp"
#include "core/command.hpp"
#include "support/process.hpp"
#include "trusted/agent_manager.hpp"
#include "agent_protocol/protocol.hpp"

namespace caldrix::trusted {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::LineClient;

using RecordingSink = testing::CaptureSink;

// A service manager whose answers the test sets; Start runs `onStart`.
class FakeService : public agent_service::ServiceControl {
 public:
  // Counts every call, so a test can prove the manager never asked the service. When `queryErr` is
  // set the query fails with it; otherwise it reports `installed` and `running`, with an active
  // state of "active" or "inactive" that follows `running`.
  Result<agent_service::ServiceStatus> Query() override {
    ++queries;
    if (queryErr) return Fail(*queryErr);
    return agent_service::ServiceStatus{installed, running, running ? "active" : "inactive"};
  }
  // Counts every call, then runs `onStart` when a test set one, so a start can relaunch the real
  // agent or be refused. Without it the start succeeds and `running` is left as it was.
  Status Start() override {
    ++starts;
    if (onStart) return onStart();
    return Ok();
  }
  // Stop, reload, enable and disable all succeed and change no field.
  Status Stop() override { return Ok(); }
  Status Reload() override { return Ok(); }
  Status Enable() override { return Ok(); }
  Status Disable() override { return Ok(); }

  // Set by each test before the manager is built. `queries` and `starts` are atomics that the
  // tests read with load().
  bool installed = true;
  bool running = false;
  std::optional<Error> queryErr;
  std::function<Status()> onStart;
  std::atomic<int> queries{0}, starts{0};
};

// A session whose fields are all fixed; `expiresIn` sets how far ahead it expires, so Session(2s)
// gives a tunnel the real agent ends as "expired" about two seconds later.
VPNSession Session(std::chrono::system_clock::duration expiresIn = 1h) {
  VPNSession s;
  s.ServerAddr = "portal.test:443";
  s.AssignedIP = "10.8.0.2/24";
  s.AllowedIPs = {"10.1.0.0/16"};
  s.ClientPrivateKey = std::string(64, 'a');
  s.ServerPublicKey = std::string(64, 'b');
  s.ExpiresAt = std::chrono::system_clock::now() + expiresIn;
  return s;
}

// Listens on a socket and answers each request line through `reply`.
class ScriptedAgent {
 public:
  using Reply = std::function<std::vector<json>(const json& request)>;
  // Paths longer than sun_path minus one byte are cut by strncpy. The unlink lets a new instance
  // bind the path an earlier one in the same test used, and any bind or listen failure aborts the
  // whole test binary.
  ScriptedAgent(std::string path, Reply reply) : path_(std::move(path)), reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) std::abort();
    // The accept thread starts only after listen has succeeded, so it always polls a listening
    // socket.
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  // Order matters: stop_ plus the 100 ms poll timeout ends the accept loop. Joining it before
  // DropAll means no connection is added after the drop, and the drop ends each serve loop's read,
  // so its thread can be joined.
  ~ScriptedAgent() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    DropAll();
    for (auto& t : served_) t.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Returns a copy taken under the lock, so callers can iterate it while serving threads go on
  // appending.
  std::vector<json> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Calls Shutdown on every connection accepted so far; conns_ is never trimmed, so earlier ones
  // are shut down again too.
  void DropAll() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Shutdown();
  }

 private:
  // On a poll timeout, a poll error or a failed accept the loop just retries, so stop_ is checked
  // at least every 100 ms. Each accepted connection gets its own serving thread, recorded under
  // mu_ for the destructor to join.
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      auto conn = std::make_shared<agent_protocol::Conn>(c);
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      served_.emplace_back([this, conn] { serve(conn); });
    }
  }
  // Returns when ReadLine fails or yields no line. Each request is recorded before any reply is
  // written, so once a test sees an answer, Requests() already holds that request.
  void serve(const std::shared_ptr<agent_protocol::Conn>& conn) {
    for (;;) {
      auto line = conn->ReadLine();
      if (!line || !*line) return;
      const json req = json::parse(**line);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      // An empty reply list sends nothing, which is how a silent agent is scripted. Write failures
      // are ignored.
      for (const auto& out : reply_(req)) (void)conn->WriteLine(out.dump());
    }
  }

  std::string path_;
  Reply reply_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::shared_ptr<agent_protocol::Conn>> conns_;
  std::vector<std::thread> served_;
  std::vector<json> requests_;
};

// Has no "id", matching the hello requests, which the tests check carry none. `version` lets a
// case claim a protocol the client does not speak.
json HelloOK(int version = 1) {
  return {{"type", "response"}, {"ok", true}, {"result", {{"protocolVersion", version}, {"agentVersion", "9.9.9"}}}};
}
// Echoes the request's id so the manager can match the response to its request.
json Ok(const json& req, json result) {
  return {{"type", "response"}, {"id", req["id"]}, {"ok", true}, {"result", std::move(result)}};
}
// Same shape as Ok but with ok false and an error object of `code` and `message`.
json Err(const json& req, const std::string& code, const std::string& message) {
  return {{"type", "response"}, {"id", req["id"]}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

class AgentManagerTest : public ::testing::Test {
 protected:
  // Opening dir_ to 0755 lets the uid-65534 child of the socket-owner test reach its directory
  // below dir_.
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    ::chmod(dir_.c_str(), 0755);
    service_ = std::make_shared<FakeService>();
  }
  // The agent is ended before dir_ is removed, since the AgentProcess was given dir_.
  void TearDown() override {
    agent_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Defaults the socket to dir_/run/agent.sock and the service to the fixture's fake; a socket
  // path or service set by the caller wins. The client version "3.0.2" is what the hello checks
  // below expect.
  std::unique_ptr<Manager> NewManager(AgentOptions o = {}, const std::string& env = "production") {
    o.socketPath = o.socketPath.empty() ? dir_ + "/run/agent.sock" : o.socketPath;
    if (!o.service) o.service = service_;
    return newAgentManager(log::Logger({sink_}), env, "3.0.2", o);
  }
  // Marking the fake service running makes the manager's query see an agent that is already up, so
  // it does not try to start one.
  void StartRealAgent() {
    agent_ = std::make_unique<AgentProcess>(CALDRIX_TEST_AGENT_BIN, dir_, ns_);
    ASSERT_TRUE(agent_->Start()) << agent_->Output();
    service_->running = true;
  }
  // The number of tunnels of each connection of the real agent that holds
  // any, seen by root; a single -1 when the agent does not answer.
  std::vector<int> AgentTunnelsByConnection() {
    // Each connection with no tunnels is skipped, so two tunnels on one connection give {2} and an
    // idle agent gives {}.
    auto c = LineClient::Connect(agent_->socket());
    if (!c || !c->Hello()) return {-1};
    const auto r = c->Call({{"type", "request"}, {"id", 1}, {"op", "agent_status"}});
    std::vector<int> counts;
    for (const auto& conn : r["result"]["connections"]) {
      if (!conn["tunnels"].empty()) counts.push_back(static_cast<int>(conn["tunnels"].size()));
    }
    return counts;
  }
  // Sums the per-connection counts, so a silent agent yields -1 and never 0.
  int AgentTunnels() {
    int n = 0;
    for (const int k : AgentTunnelsByConnection()) n += k;
    return n;
  }

  // The namespace the real agent makes its links in; HasLink looks there.
  testing::Netns ns_;
  std::string dir_;
  std::shared_ptr<FakeService> service_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(AgentManagerTest, StartsAndClosesTunnelsThroughTheAgent) {
  StartRealAgent();
  auto m = NewManager();
  // An installed, running service makes the manager report available with no text.
  EXPECT_EQ(m->Available(), std::make_pair(true, std::string()));
  auto a = m->StartVPNTunnel("obj-a", Session());
  ASSERT_TRUE(a) << a.error().Text();
  auto b = m->StartVPNTunnel("obj-b", Session());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_TRUE(ns_.HasLink("CaldrixTun0"));
  // One connection carries every tunnel of the manager.
  EXPECT_EQ(AgentTunnelsByConnection(), std::vector<int>{2});
  // Each handle names the adapter the agent chose for it; the engine's
  // counters stay in the agent.
  EXPECT_EQ((*a)->InterfaceName(), "CaldrixTun0");
  // The second tunnel gets a different adapter, and that adapter exists in the namespace.
  EXPECT_NE((*b)->InterfaceName(), (*a)->InterfaceName());
  EXPECT_TRUE(ns_.HasLink((*b)->InterfaceName()));
  // The handle exposes no engine counters of its own.
  EXPECT_FALSE((*a)->IpcGet());
  (*a)->Close();
  ASSERT_TRUE((*a)->DoneSignal().WaitFor(1s));
  // A close asked for by the client ends with no error.
  EXPECT_EQ((*a)->CloseReason().first, "client_request");
  EXPECT_FALSE((*a)->CloseReason().second);
  EXPECT_EQ(AgentTunnels(), 1);
  EXPECT_FALSE((*b)->DoneSignal().IsClosed());
  EXPECT_EQ(sink_->Count("stop_tunnel failed"), 0);
  // One "connected" log line for two starts: both went over the same connection.
  EXPECT_EQ(sink_->Count("connected to Caldrix Agent"), 1);
}

TEST_F(AgentManagerTest, TunnelEndingOnItsOwnEndsItsHandleWithTheAgentsReason) {
  StartRealAgent();
  auto m = NewManager();
  // Two seconds is short enough that the agent ends the tunnel within the 10 s wait below.
  auto t = m->StartVPNTunnel("short", Session(2s));
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE((*t)->DoneSignal().WaitFor(10s));
  const auto [reason, err] = (*t)->CloseReason();
  EXPECT_EQ(reason, "expired");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "Trusted connection TTL expired");
  // Closing an ended handle changes nothing and warns about nothing.
  (*t)->Close();
  EXPECT_EQ((*t)->CloseReason().first, "expired");
  EXPECT_EQ(sink_->Count("stop_tunnel failed"), 0);
}

TEST_F(AgentManagerTest, KilledAgentEndsEveryHandleAndTheNextStartSelfHeals) {
  StartRealAgent();
  auto m = NewManager();
  auto a = m->StartVPNTunnel("a", Session());
  auto b = m->StartVPNTunnel("b", Session());
  ASSERT_TRUE(a && b);
  agent_->Kill(SIGKILL);
  ASSERT_TRUE(agent_->Wait(5s));
  for (auto* t : {&*a, &*b}) {
    ASSERT_TRUE((*t)->DoneSignal().WaitFor(5s));
    const auto [reason, err] = (*t)->CloseReason();
    EXPECT_EQ(reason, "agent_shutdown");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text().rfind("lost connection to the Caldrix Agent: ", 0), 0u) << err->Text();
  }
  // The service is installed but stopped; its start brings the agent back.
  service_->running = false;
  // The manager finds the service stopped, so it must call Start; here Start relaunches the killed
  // agent, and the second "connected" line shows a new connection.
  service_->onStart = [&] {
    agent_->Launch();
    return Status();
  };
  auto c = m->StartVPNTunnel("c", Session());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(service_->starts.load(), 1);
  EXPECT_EQ(AgentTunnels(), 1);
  EXPECT_EQ(sink_->Count("connected to Caldrix Agent"), 2);
}

TEST_F(AgentManagerTest, MissingAgentTexts) {
  struct Case {
    const char* name;
    bool installed;
    std::optional<Error> queryErr;
    std::string env;
    bool startFails;
    std::string want;
    std::pair<bool, std::string> available;
  };
  // The table pairs each case with two texts: the start error and what Available reports. A query
  // denied with EACCES says access denied in Available but the not-installed text on start, and
  // the dev hint is added only to the start error.
  const std::string notInstalled = ErrAgentNotInstalled().Text();
  const Case cases[] = {
      {"not installed", false, std::nullopt, "production", false, notInstalled, {false, notInstalled}},
      {"not installed, dev", false, std::nullopt, "dev", false,
       notInstalled + " (dev: run the development build as root, or install the development agent with "
                      "`caldrix-agent service install -env dev`)",
       {false, notInstalled}},
      {"query fails", true, Error::New("no systemd"), "production", false, notInstalled, {false, notInstalled}},
      {"query denied", true, Error::FromErrno(EACCES), "production", false, notInstalled,
       {false, ErrAgentAccessDenied().Text()}},
      {"start refused", true, std::nullopt, "production", true, ErrAgentNotRunning().Text(), {true, ""}},
      {"never comes up", true, std::nullopt, "production", false, ErrAgentNotRunning().Text(), {true, ""}},
  };
  for (const auto& c : cases) {
    auto svc = std::make_shared<FakeService>();
    svc->installed = c.installed;
    svc->queryErr = c.queryErr;
    if (c.startFails) svc->onStart = [] { return Status(Fail("Access denied")); };
    AgentOptions o;
    o.service = svc;
    // healWait and healRetry bound how long the manager waits for an agent that never comes up,
    // keeping "never comes up" to about a second.
    o.healWait = 1s;
    o.healRetry = 100ms;
    auto m = NewManager(o, c.env);
    EXPECT_EQ(m->Available(), c.available) << c.name;
    auto t = m->StartVPNTunnel("x", Session());
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(ErrAgentNotRunning().Text(),
            "Caldrix Agent is not running and could not be started. Start the \"CaldrixAgent\" systemd service "
            "or reinstall Caldrix Client");
}

// A default route is refused by validation alone: zero service queries show no connection was
// tried.
TEST_F(AgentManagerTest, InvalidSessionIsRefusedBeforeAnyConnection) {
  auto m = NewManager();
  VPNSession s = Session();
  s.AllowedIPs = {"0.0.0.0/0"};
  auto t = m->StartVPNTunnel("x", s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "invalid trusted connection session: allowedIps \"0.0.0.0/0\": default route not allowed");
  EXPECT_EQ(service_->queries.load(), 0);
}

// The child drops to uid 65534 before binding, so the socket is owned by that user. Its "received
// 0" shows the manager closed the connection without writing, so no hello was sent.
TEST_F(AgentManagerTest, SocketServedByAnotherUserIsRefusedBeforeHello) {
  const std::string sockDir = dir_ + "/user";
  std::filesystem::create_directories(sockDir);
  // chown to another uid needs root, so this test only passes when run as root.
  ASSERT_EQ(::chown(sockDir.c_str(), 65534, 65534), 0);
  const std::string sock = sockDir + "/agent.sock";
  const std::string script =
      "import os,socket,sys\n"
      "os.setgroups([]);os.setgid(65534);os.setuid(65534)\n"
      "s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]);s.listen(1)\n"
      "print('ready',flush=True)\n"
      "c,_=s.accept();data=c.recv(65536)\n"
      "print('received',len(data),flush=True)\n";
  const std::string out = dir_ + "/fake.txt";
  const auto child = testing::Spawn({process::lookPath("python3"), "-c", script, sock}, {}, out);
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::ReadFile(out).find("ready") != std::string::npos; }, 10s));
  AgentOptions o;
  o.socketPath = sock;
  auto m = NewManager(o);
  auto t = m->StartVPNTunnel("x", Session());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(),
            "cannot connect to the Caldrix Agent: the agent socket is served by uid 65534, not by root");
  ASSERT_EQ(testing::WaitExit(child.pid, 10s), std::optional<int>(0));
  EXPECT_NE(testing::ReadFile(out).find("received 0"), std::string::npos) << testing::ReadFile(out);
}

TEST_F(AgentManagerTest, HandshakeFailuresAndVersionMismatch) {
  struct Case {
    json reply;
    std::string want;
  };
  // Shared ending of the two version-mismatch texts.
  const std::string tail = "). Restart the application; if the problem persists, reinstall Caldrix Client";
  const Case cases[] = {
      {HelloOK(2), "Caldrix Client and Caldrix Agent versions do not match (client protocol 1, agent protocol 2 "
                   "(agent 9.9.9)" + tail},
      {{{"type", "response"}, {"ok", false}, {"error", {{"code", "version_mismatch"}, {"message", "agent says no"}}}},
       "Caldrix Client and Caldrix Agent versions do not match (agent says no" + tail},
      {{{"type", "response"}, {"ok", false}, {"error", {{"code", "invalid_request"}, {"message", "nope"}}}},
       "handshake with Caldrix Agent failed: nope"},
      {{{"type", "response"}, {"ok", false}}, "handshake with Caldrix Agent failed: unknown error"},
      {{{"type", "response"}, {"ok", true}, {"result", {{"protocolVersion", "1"}}}},
       "handshake with Caldrix Agent failed: bad result: cannot unmarshal string into field \"protocolVersion\" of type int"},
  };
  // Each case binds a new scripted agent at the same path, which the previous one unlinked when it
  // went out of scope. The hello is the only request sent, with protocol version 1, the client
  // version and no id.
  for (const auto& c : cases) {
    ScriptedAgent agent(dir_ + "/scripted.sock", [&](const json&) { return std::vector<json>{c.reply}; });
    AgentOptions o;
    o.socketPath = dir_ + "/scripted.sock";
    auto m = NewManager(o);
    auto t = m->StartVPNTunnel("x", Session());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), c.want);
    const auto reqs = agent.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], json::parse(R"({"type":"request","op":"hello","params":{"protocolVersion":1,"clientVersion":"3.0.2"}})"));
  }
}

TEST_F(AgentManagerTest, AgentAnswersMapToHandlesAndErrors) {
  // Steered by the identifier inside the tunnel id.
  ScriptedAgent agent(dir_ + "/scripted.sock", [](const json& req) -> std::vector<json> {
    // Replies are chosen by the end of the tunnel id; the stop checks below show ids end with "."
    // and the object name.
    if (req["op"] == "hello") return {HelloOK()};
    const std::string id = req["params"].value("tunnelId", "");
    if (req["op"] == "stop_tunnel") {
      if (id.ends_with("gone")) return {Err(req, "not_found", "tunnel \"" + id + "\" not found")};
      return {Err(req, "internal", "boom")};
    }
    // The agent's message becomes the error text, and the error keeps the agent's code for
    // Is/AgentOpCode.
    if (id.ends_with("limit")) return {Err(req, "tunnel_limit", "all 4 tunnel slots are in use")};
    // A response with an id but no "ok" is reported as malformed.
    if (id.ends_with("odd")) return {{{"type", "response"}, {"id", req["id"]}}};
    // No reply at all, so the start hits the one-second startTimeout set below.
    if (id.ends_with("slow")) return {};
    std::vector<json> out;
    // An event that overtakes the start response, and one for an unknown id.
    if (id.ends_with("early"))
      out.push_back({{"type", "event"}, {"event", "tunnel_closed"},
                     {"data", {{"tunnelId", id}, {"reason", "expired"}, {"message", "Trusted connection TTL expired"}}}});
    // An event for an id no handle holds, sent to every start; no case here is affected by it.
    out.push_back({{"type", "event"}, {"event", "tunnel_closed"}, {"data", {{"tunnelId", "0.nope"}, {"reason", "expired"}}}});
    out.push_back(Ok(req, {{"tunnelId", id}, {"interfaceName", "CaldrixTun0"}, {"expiresAt", "x"}}));
    return out;
  });
  AgentOptions o;
  o.socketPath = dir_ + "/scripted.sock";
  o.startTimeout = 1s;
  auto m = NewManager(o);

  auto limit = m->StartVPNTunnel("limit", Session());
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().Text(), "all 4 tunnel slots are in use");
  EXPECT_TRUE(Is(limit.error(), AgentOpCode("tunnel_limit")));
  auto odd = m->StartVPNTunnel("odd", Session());
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "malformed response from the Caldrix Agent");

  auto early = m->StartVPNTunnel("early", Session());
  ASSERT_TRUE(early) << early.error().Text();
  ASSERT_TRUE((*early)->DoneSignal().WaitFor(2s));
  EXPECT_EQ((*early)->CloseReason().first, "expired");

  auto gone = m->StartVPNTunnel("gone", Session());
  auto kept = m->StartVPNTunnel("kept", Session());
  ASSERT_TRUE(gone && kept);
  // Both stops reach the agent and both handles end at the client's
  // request; only the refusal other than "not_found" is worth a warning.
  (*gone)->Close();
  EXPECT_EQ(sink_->Count("stop_tunnel failed"), 0);
  (*kept)->Close();
  EXPECT_EQ(sink_->Count("stop_tunnel failed"), 1);
  std::vector<std::string> stopped;
  for (const auto& r : agent.Requests()) {
    if (r["op"] == "stop_tunnel") stopped.push_back(r["params"].value("tunnelId", ""));
  }
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_TRUE(stopped[0].ends_with(".gone")) << stopped[0];
  EXPECT_TRUE(stopped[1].ends_with(".kept")) << stopped[1];
  for (auto* t : {&*gone, &*kept}) {
    EXPECT_TRUE((*t)->DoneSignal().IsClosed());
    EXPECT_EQ((*t)->CloseReason().first, "client_request");
  }

  // The timed-out start drops the whole connection, so the tunnel already live on it ends with
  // agent_shutdown and the timeout as its reason.
  auto live = m->StartVPNTunnel("live", Session());
  ASSERT_TRUE(live);
  auto slow = m->StartVPNTunnel("slow", Session());
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "the Caldrix Agent did not answer (start_tunnel) within 1s");
  ASSERT_TRUE((*live)->DoneSignal().WaitFor(1s));
  EXPECT_EQ((*live)->CloseReason().first, "agent_shutdown");
  EXPECT_EQ((*live)->CloseReason().second->Text(),
            "lost connection to the Caldrix Agent: start_tunnel timed out after 1s");

  // The next start opens a new connection; ids go on growing and hellos carry none.
  auto again = m->StartVPNTunnel("again", Session());
  ASSERT_TRUE(again) << again.error().Text();
  std::vector<std::uint64_t> ids;
  int hellos = 0;
  for (const auto& r : agent.Requests()) {
    if (r["op"] == "hello") {
      ++hellos;
      EXPECT_FALSE(r.contains("id"));
    } else {
      ids.push_back(r["id"].get<std::uint64_t>());
    }
  }
  EXPECT_EQ(hellos, 2);
  ASSERT_FALSE(ids.empty());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
}

// Link events and traffic: the agent sends its events before the status
// answer that asks for the counters, so they are read first.
TEST_F(AgentManagerTest, LinkEventsAndTrafficComeFromTheAgent) {
  const auto event = [](const std::string& name, json data) {
    return json{{"type", "event"}, {"event", name}, {"data", std::move(data)}};
  };
  std::string tunnelId;
  // The status answer is preceded by five events. One has an unknown name, one has a non-numeric
  // reconnects (counted as a malformed link event), and one names another tunnel; only the second
  // and last reach the watcher.
  ScriptedAgent agent(dir_ + "/scripted.sock", [&](const json& req) -> std::vector<json> {
    if (req["op"] == "hello") return {HelloOK()};
    if (req["op"] == "start_tunnel") {
      tunnelId = req["params"].value("tunnelId", "");
      return {Ok(req, {{"tunnelId", tunnelId}, {"interfaceName", "CaldrixTun0"}, {"expiresAt", "x"}})};
    }
    if (req["op"] != "status") return {Ok(req, json::object())};
    return {event("tunnel_teleported", {{"tunnelId", tunnelId}, {"reconnects", 9}}),
            event("tunnel_reconnecting", {{"tunnelId", tunnelId}, {"reason", "read: end of stream"}, {"reconnects", 0}}),
            event("tunnel_reconnecting", {{"tunnelId", tunnelId}, {"reconnects", "many"}}),
            event("tunnel_reconnected", {{"tunnelId", "0.other"}, {"reconnects", 5}}),
            event("tunnel_reconnected", {{"tunnelId", tunnelId}, {"reconnects", 1}}),
            Ok(req, {{"tunnels", json::array({{{"tunnelId", "0.other"}, {"rxBytes", 1}},
                                              {{"tunnelId", tunnelId},
                                               {"rxBytes", 300},
                                               {"txBytes", 400},
                                               {"handshakeAgeSec", 30},
                                               {"reconnects", 1}}})}})};
  });
  // Written by the watcher on the manager's read loop. It is safe to read here after Traffic
  // returns, because those events arrive before the status answer.
  std::vector<LinkStatus> seen;  // on the read loop, read here once the status answer came
  AgentOptions o;
  o.socketPath = dir_ + "/scripted.sock";
  // An hour of freshness makes the second Traffic call reuse the first answer; only one status
  // request is sent.
  o.statusFresh = 1h;
  auto m = NewManager(o);
  auto t = m->StartVPNTunnel("links", Session());
  ASSERT_TRUE(t) << t.error().Text();
  (*t)->WatchLink([&](const LinkStatus& s) { seen.push_back(s); });

  const auto before = std::chrono::system_clock::now();
  const auto traffic = (*t)->Traffic();
  ASSERT_TRUE(traffic);
  EXPECT_EQ(traffic->rxBytes, 300);
  EXPECT_EQ(traffic->txBytes, 400);
  // handshakeAgeSec 30 turns into an absolute time of about now minus 30 s. The window before−32
  // to before−29 allows for rounding and the time the call took.
  const auto handshake = std::chrono::sys_seconds(std::chrono::seconds(traffic->lastHandshakeSec));
  EXPECT_LE(handshake, before - 29s);
  EXPECT_GE(handshake, before - 32s);
  // The unknown event and the malformed one changed nothing; the known ones
  // after them were handled, in order.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].reconnecting);
  EXPECT_EQ(seen[0].lostBecause, "read: end of stream");
  EXPECT_FALSE(seen[1].reconnecting);
  EXPECT_EQ(seen[1].reconnects, 1u);
  EXPECT_EQ((*t)->Link().reconnects, 1u);
  EXPECT_FALSE((*t)->DoneSignal().IsClosed());
  EXPECT_EQ(sink_->Count("malformed link event"), 1);

  // A fresh answer serves the next asks; an ended tunnel has none.
  EXPECT_TRUE((*t)->Traffic());
  int statusCalls = 0;
  for (const auto& r : agent.Requests()) statusCalls += r["op"] == "status";
  EXPECT_EQ(statusCalls, 1);
  (*t)->Close();
  // Once closed, the handle gives no traffic even though a cached answer exists.
  EXPECT_FALSE((*t)->Traffic());
}

TEST_F(AgentManagerTest, ShutdownEndsHandlesAndRefusesLaterStarts) {
  StartRealAgent();
  auto m = NewManager();
  auto t = m->StartVPNTunnel("a", Session());
  ASSERT_TRUE(t) << t.error().Text();
  // Shutdown drops the manager's connection: the handle ends as agent_shutdown, and the real agent
  // then removes that connection's tunnel, so its count falls to 0.
  m->Shutdown();
  ASSERT_TRUE((*t)->DoneSignal().WaitFor(5s));
  EXPECT_EQ((*t)->CloseReason().first, "agent_shutdown");
  auto later = m->StartVPNTunnel("b", Session());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "trusted connection manager is shut down");
  // The agent closed the dropped connection's tunnel.
  EXPECT_TRUE(testing::WaitUntil([&] { return AgentTunnels() == 0; }, 5s));
}

}  // namespace
}  // namespace caldrix::trusted
