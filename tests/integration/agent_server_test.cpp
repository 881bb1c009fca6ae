// The agent program over its real socket: protocol errors, limits, slots,
// ownership, events, clean-up of vanished clients and orderly stop. Its
// tunnel starter is the test double (a TUN adapter without an engine).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "support/agent_process.hpp"
#include "core/command.hpp"
#include "support/process.hpp"

namespace caldrix::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds one request object for the agent's line protocol; an id of 0 leaves the "id" member out,
// as the hello test needs to check a reply without one, and null params leave "params" out, which
// is how the hello-without-params case is sent.
json Req(std::uint64_t id, const std::string& op, json params = nullptr) {
  json r = {{"type", "request"}, {"op", op}};
  if (id != 0) r["id"] = id;
  if (!params.is_null()) r["params"] = std::move(params);
  return r;
}

// Each test gets a fresh temporary directory and an agent process bound to the fixture's network
// namespace; the agent is built here but only runs once a test calls StartAgent, so a test may set
// its environment first.
class AgentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    // Built but not started: IdleConnectionsWithoutTunnelsAreLetGo sets an environment variable
    // between this and StartAgent.
    agent_ = std::make_unique<AgentProcess>(CALDRIX_TEST_AGENT_BIN, dir_, ns_);
  }
  void TearDown() override {
    // The agent goes first, so its process has ended before the directory holding its socket and
    // logs is removed.
    agent_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  void StartAgent() { ASSERT_TRUE(agent_->Start()) << agent_->Output(); }
  // A connection that has already sent hello and had it accepted, returned by move so the test
  // owns it.
  LineClient Greeted() {
    auto c = LineClient::Connect(agent_->socket());
    EXPECT_TRUE(c && c->Hello());
    return std::move(*c);
  }
  // A missing error code or message reads as an empty string rather than throwing, so a success
  // reply simply fails the comparison.
  static std::string ErrorCode(const json& r) { return r.value("/error/code"_json_pointer, std::string()); }
  static std::string ErrorMessage(const json& r) {
    return r.value("/error/message"_json_pointer, std::string());
  }
  // The wait a rate-limited start names, in milliseconds; -1 when the
  // message is not the refusal. The wait is just under a second; rounded to
  // whole milliseconds it may read 1s.
  static int RetryWaitMs(const json& r) {
    // rfind with position 0 is a starts-with test; any other message gives -1.
    const std::string msg = ErrorMessage(r);
    const std::string prefix = "too many tunnel starts, retry in ";
    if (msg.rfind(prefix, 0) != 0) return -1;
    const std::string wait = msg.substr(prefix.size());
    // "1s" is the only whole-second form handled; "873ms", for example, reaches stoi, which reads
    // the leading 873 and stops at "ms".
    if (wait == "1s") return 1000;
    if (!wait.ends_with("ms")) return -1;
    return std::stoi(wait);
  }
  // Counts log records whose "msg" equals `msg` exactly; a record without "msg" counts as an empty
  // message, and each match adds the bool as 1.
  int CountLogs(const std::string& msg) {
    int n = 0;
    for (const auto& r : agent_->LogRecords()) n += r.value("msg", "") == msg;
    return n;
  }

  // A client program of another local user: each group of requests on a
  // connection of its own (after its hello), every reply printed; the
  // connections stay open (or each but the last is closed when
  // `reconnect`) until End().
  struct UserClient {
    // The python child; its stdin stays open to hold the connections, and closing it lets the
    // script finish.
    ChildProcess child;
    // Path of the file that collects the child's stdout, one JSON line per reply.
    std::string out;
  };
  // The script drops supplementary groups and takes `uid` as both gid and uid before connecting.
  // It prints one line per request, or "{}" when the agent has closed and readline returns
  // nothing, so the reply count always matches the request count. A broken pipe on write is
  // ignored for the same reason. The final "ready" line marks that every group is done.
  UserClient RunAs(int uid, const json& groups, bool reconnect = false) {
    static const std::string script =
        "import os,socket,sys,json\n"
        "os.setgroups([]);os.setgid(int(sys.argv[2]));os.setuid(int(sys.argv[2]))\n"
        "groups=json.loads(sys.argv[3]);keep=[]\n"
        "for n,g in enumerate(groups):\n"
        "  s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1]);f=s.makefile('rwb')\n"
        "  for r in [{'type':'request','op':'hello','params':{'protocolVersion':1}}]+g:\n"
        "    try:\n"
        "      f.write((json.dumps(r)+'\\n').encode());f.flush()\n"
        "    except BrokenPipeError:\n"
        "      pass\n"
        "    print(f.readline().decode().strip() or '{}',flush=True)\n"
        "  if sys.argv[4]=='1' and n<len(groups)-1: s.close()\n"
        "  else: keep.append((s,f))\n"
        "print('{\"ready\":true}',flush=True)\n"
        "sys.stdin.read()\n";
    // The counter makes each call's output file unique, even for the same uid within one test.
    const std::string out = dir_ + "/user" + std::to_string(uid) + "-" + std::to_string(++clients_) + ".txt";
    UserClient c{Spawn({process::lookPath("python3"), "-c", script, agent_->socket(), std::to_string(uid),
                        groups.dump(), reconnect ? "1" : "0"},
                       {}, out, true),
                 out};
    // Waits up to 15 s for the ready marker, the last line the script prints before it blocks on
    // stdin.
    const bool ready = WaitUntil(
        [&] {
          const auto lines = ReadJsonLines(out);
          return !lines.empty() && lines.back().contains("ready");
        },
        15s);
    EXPECT_TRUE(ready) << ReadFile(out);
    return c;
  }
  // Every reply of that client, hello replies included, in order.
  static std::vector<json> Replies(const UserClient& c) {
    auto lines = ReadJsonLines(c.out);
    // Only the trailing ready marker is dropped, so index 0 is the first group's hello reply.
    if (!lines.empty() && lines.back().contains("ready")) lines.pop_back();
    return lines;
  }
  // Closing stdin ends the script's sys.stdin.read(), so the child exits and its sockets close;
  // the agent then sees those clients go.
  static void End(UserClient& c) {
    ::close(c.child.stdinFd);
    EXPECT_TRUE(WaitExit(c.child.pid, 10s));
  }
  // Runs `ip -n <ns> -j` with the given arguments; parsing with exceptions off turns bad output
  // into a discarded value, which the callers reject with their is_array checks.
  json IpJson(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", ns_.name(), "-j"});
    return json::parse(process::execCommandCombinedOutput(args).output, nullptr, false);
  }
  // The device the agent's namespace picks for `uid`'s traffic to `dst`.
  std::string RouteDev(const std::string& dst, int uid) const {
    // Asks the kernel for the route a packet from `uid` to `dst` would take; "" when ip gives no
    // route entry.
    const auto j = IpJson({"route", "get", dst, "uid", std::to_string(uid)});
    return j.is_array() && !j.empty() ? j[0].value("dev", "") : "";
  }
  // Rules for users' traffic in the agent's namespace, both families.
  int UserRules() const {
    int n = 0;
    for (const char* family : {"-4", "-6"}) {
      const auto j = IpJson({family, "rule", "show"});
      if (!j.is_array()) continue;
      // Only uid-range rules carry "uid_start", so the standard rules of each family add nothing.
      for (const auto& r : j) n += r.contains("uid_start");
    }
    return n;
  }
  // Gives the namespace a veth uplink with a default route, so any destination a tunnel does not
  // claim resolves to Uplink0; the route tests compare against that.
  void AddUplink() const {
    const std::string ip = "ip -n " + ns_.name() + " ";
    ASSERT_EQ(std::system((ip + "link add Uplink0 type veth peer name Uplink1 && " + ip + "link set Uplink1 up && " +
                           ip + "link set Uplink0 up && " + ip + "addr add 192.0.2.1/24 dev Uplink0 && " + ip +
                           "route add default via 192.0.2.254")
                              .c_str()),
              0);
  }

  // Declared before agent_, so the namespace is built before the agent that runs in it and is
  // destroyed after it.
  Netns ns_;
  std::string dir_;
  std::unique_ptr<AgentProcess> agent_;
  int clients_ = 0;
};

// Each case uses a new connection, so a case that ends its connection does not disturb the next
// one.
TEST_F(AgentServerTest, RefusedRequestsAndWhetherTheConnectionEnds) {
  StartAgent();
  struct Case {
    const char* name;
    bool greet;
    std::string line;
    std::string code;
    std::string messagePrefix;
    bool hasId;
    bool ends;
  };
  // Cases before the first greeted one are all sent before hello; only cases sent after hello
  // leave the connection open (except the event), and a reply carries an id only when one could be
  // read from the line.
  const Case cases[] = {
      {"malformed", false, "{not json", "invalid_request", "malformed JSON: ", false, true},
      {"wrong member type", false, R"({"type":"request","id":"7","op":"hello"})", "invalid_request",
       "malformed JSON: cannot unmarshal string into field \"id\"", false, true},
      {"not a request", false, R"({"type":"response","id":3})", "invalid_request",
       "only request messages are accepted", true, true},
      {"no hello first", false, Req(3, "status").dump(), "invalid_request", "hello must be the first request",
       true, true},
      {"hello without params", false, Req(3, "hello").dump(), "invalid_request",
       "bad hello params: unexpected end of JSON input", true, true},
      {"protocol 2", false, Req(3, "hello", {{"protocolVersion", 2}}).dump(), "version_mismatch",
       "agent protocol 1, client requested 2; restart the application or reinstall Caldrix Client", true,
       true},
      {"unknown op", true, Req(3, "zap").dump(), "invalid_request", "unknown op \"zap\"", true, false},
      // The client sends no events, known or not: one ends the connection.
      {"an event", true, R"({"type":"event","event":"tunnel_teleported","data":{"tunnelId":"t"}})",
       "invalid_request", "only request messages are accepted", false, true},
      {"stop unknown", true, Req(3, "stop_tunnel", {{"tunnelId", "nope"}}).dump(), "not_found",
       "tunnel \"nope\" not found", true, false},
      {"bad start params", true, Req(3, "start_tunnel", {{"allowedIps", "10.0.0.0/8"}}).dump(),
       "invalid_request", "bad start_tunnel params: ", true, false},
      {"bad stop params", true, Req(3, "stop_tunnel", {{"tunnelId", 5}}).dump(), "invalid_request",
       "bad stop_tunnel params: ", true, false},
  };
  // Each case gets a reply with ok false and the expected code; the message is matched by prefix
  // only, because some messages end with parser detail.
  for (const auto& c : cases) {
    auto client = LineClient::Connect(agent_->socket());
    ASSERT_TRUE(client) << c.name;
    if (c.greet) {
      ASSERT_TRUE(client->Hello()) << c.name;
    }
    client->SendRaw(c.line);
    const auto reply = client->Next();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ((*reply)["type"], "response") << c.name;
    EXPECT_EQ((*reply)["ok"], false) << c.name;
    EXPECT_EQ(ErrorCode(*reply), c.code) << c.name;
    // rfind(prefix, 0) == 0 means the message starts with the expected prefix.
    EXPECT_EQ(ErrorMessage(*reply).rfind(c.messagePrefix, 0), 0u) << c.name << ": " << ErrorMessage(*reply);
    EXPECT_EQ(reply->contains("id"), c.hasId) << c.name;
    // An ending case must see the close within 5 s; a surviving one must still answer a status
    // whose id 4 pairs with the request.
    if (c.ends) {
      EXPECT_TRUE(client->ClosedWithin(5s)) << c.name;
    } else {
      const auto status = client->Call(Req(4, "status"));
      EXPECT_EQ(status["result"], json::parse(R"({"tunnels":[]})")) << c.name;
      EXPECT_EQ(status["id"], 4) << c.name;
    }
  }
}

TEST_F(AgentServerTest, HelloRepliesWithVersionsAndEmptyLinesAreSkipped) {
  StartAgent();
  auto c = LineClient::Connect(agent_->socket());
  ASSERT_TRUE(c);
  // Two blank lines, one ending in CR, come before the hello, and the parameter key is in upper
  // case; a single reply with no id shows the blanks were skipped without a reply and the key was
  // still accepted.
  c->SendRaw("\r\n\n" + Req(0, "hello", {{"PROTOCOLVERSION", 1}, {"clientVersion", "3.0.2"}}).dump());
  const auto r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::parse(R"({"type":"response","ok":true,"result":{"protocolVersion":1,"agentVersion":"3.0.2"}})"));
}

// The bystander shows the limit is per connection: the oversized line ends only its own
// connection.
TEST_F(AgentServerTest, OversizedLineEndsOnlyThatConnection) {
  StartAgent();
  LineClient bystander = Greeted();
  LineClient big = Greeted();
  // Exactly the limit is still a line: padded with blanks, it is answered.
  std::string atLimit = Req(9, "status").dump();
  // Spaces go in before the final '}' so the JSON stays valid; a 40-byte dump, for example, gets
  // 65495 spaces and totals 65535 bytes.
  atLimit.insert(atLimit.size() - 1, std::string(65535 - atLimit.size(), ' '));
  ASSERT_EQ(atLimit.size(), 65535u);
  big.SendRaw(atLimit);
  const auto answered = big.Next();
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["id"], 9);
  // One byte more: no reply, the connection ends.
  big.SendRaw(std::string(65536, 'x'));
  bool timedOut = true;
  // No reply with timedOut false means the connection closed; a silent agent would instead have
  // set timedOut.
  EXPECT_FALSE(big.Next(5s, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(bystander.Call(Req(2, "status"))["ok"], true);
  // Exactly one such record, so the answered line at the limit was not logged as oversized.
  EXPECT_EQ(CountLogs("oversized request line, dropping connection"), 1);
}

TEST_F(AgentServerTest, InvalidStartsGetTheValidationTexts) {
  StartAgent();
  LineClient c = Greeted();
  json badAddr = StartRequest(1, "t1", "portal.test");
  auto r = c.Call(badAddr);
  EXPECT_EQ(ErrorCode(r), "validation_failed");
  EXPECT_EQ(ErrorMessage(r), "serverAddr \"portal.test\": not host:port (address portal.test: missing port in address)");
  json badKey = StartRequest(2, "t1");
  // 64 characters, so the length check passes and only the upper-case last character breaks the
  // lowercase rule.
  badKey["params"]["serverPublicKey"] = std::string(63, 'b') + "B";
  r = c.Call(badKey);
  EXPECT_EQ(ErrorCode(r), "validation_failed");
  EXPECT_EQ(ErrorMessage(r), "serverPublicKey: must be 64 lowercase hex chars");
  // Neither refused start may create the first slot's adapter.
  EXPECT_FALSE(ns_.HasLink("CaldrixTun0"));
}

TEST_F(AgentServerTest, FifthStartInASecondIsRateLimited) {
  StartAgent();
  LineClient c = Greeted();
  // All five are written before any reply is read, so they reach the agent well within one second;
  // "bad" makes each start that gets past the limit fail validation and take no tunnel.
  for (int i = 1; i <= 4; ++i) c.Send(StartRequest(static_cast<std::uint64_t>(i), "t", "bad"));
  c.Send(StartRequest(5, "t", "bad"));
  // The first four use up the bucket and reach validation; the fifth is refused before validation.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(ErrorCode(c.Next().value_or(json())), "validation_failed") << i;
  const json limited = c.Next().value_or(json());
  EXPECT_EQ(ErrorCode(limited), "rate_limited");
  // The named wait must be under a full second but more than 800 ms, since the four allowed starts
  // came only just before.
  const int ms = RetryWaitMs(limited);
  EXPECT_GT(ms, 800) << limited;
  EXPECT_LE(ms, 1000) << limited;
  // A refused start takes nothing: the next one waits no longer. (The
  // refill over time is the bucket's own, shown with a set clock in
  // StartBucketTest.)
  const json again = c.Call(StartRequest(6, "t", "bad"));
  EXPECT_EQ(ErrorCode(again), "rate_limited");
  const int againMs = RetryWaitMs(again);
  EXPECT_GT(againMs, 0) << again;
  // Time has passed and the refusal consumed nothing, so the second wait is positive and no longer
  // than the first.
  EXPECT_LE(againMs, ms) << again;
  // Each of root's connections has a bucket of its own.
  EXPECT_EQ(ErrorCode(Greeted().Call(StartRequest(1, "t", "bad"))), "validation_failed");
}

TEST_F(AgentServerTest, NinthConnectionGetsExactlyOneBusyLine) {
  StartAgent();
  std::vector<LineClient> eight;
  // Eight greeted connections fill every connection place.
  for (int i = 0; i < 8; ++i) eight.push_back(Greeted());
  auto ninth = LineClient::Connect(agent_->socket());
  ASSERT_TRUE(ninth);
  const auto busy = ninth->Next();
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, json::parse(R"({"type":"response","ok":false,"error":{"code":"busy","message":"too many connections to the Caldrix Agent"}})"));
  bool timedOut = true;
  // After the single busy line the ninth is closed, not left waiting: Next fails without timing
  // out.
  EXPECT_FALSE(ninth->Next(5s, &timedOut));
  EXPECT_FALSE(timedOut);
  for (auto& c : eight) EXPECT_EQ(c.Call(Req(1, "status"))["ok"], true);
  // A freed place is offered again.
  const int gone = CountLogs("client disconnected");
  eight.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return CountLogs("client disconnected") == gone + 1; }, 5s));
  LineClient again = Greeted();
  EXPECT_EQ(again.Call(Req(1, "status"))["ok"], true);
}

// Five connections from uid 65534 against eight places overall: a per-user cap, not the global
// one, must refuse the fifth.
TEST_F(AgentServerTest, OneUserCannotTakeEveryPlace) {
  StartAgent();
  const std::string script =
      "import os,socket,sys,json\n"
      "os.setgroups([]);os.setgid(65534);os.setuid(65534)\n"
      "keep=[]\n"
      "for i in range(5):\n"
      "  s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1]);f=s.makefile('rwb');keep.append((s,f))\n"
      "  try:\n"
      "    f.write(b'{\"type\":\"request\",\"op\":\"hello\",\"params\":{\"protocolVersion\":1}}\\n');f.flush()\n"
      "  except BrokenPipeError:\n"
      "    pass\n"
      "  print(f.readline().decode().strip(),flush=True)\n"
      "sys.stdin.read()\n";
  const std::string out = dir_ + "/user.txt";
  const auto child = Spawn({process::lookPath("python3"), "-c", script, agent_->socket()}, {}, out, true);
  // On timeout the child is killed so a stuck script cannot outlive the test.
  const bool answered = WaitUntil([&] { return ReadJsonLines(out).size() == 5; }, 10s);
  if (!answered) ::kill(child.pid, SIGKILL);
  ASSERT_TRUE(answered) << ReadFile(out);
  const auto lines = ReadJsonLines(out);
  // Four places are granted to that user and the fifth connection gets busy in place of the hello
  // reply.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)]["ok"], true) << i;
  EXPECT_EQ(ErrorCode(lines[4]), "busy");
  // Other users still get in while that user holds four places.
  LineClient root = Greeted();
  EXPECT_EQ(root.Call(Req(1, "status"))["ok"], true);
  ::close(child.stdinFd);
  EXPECT_TRUE(WaitExit(child.pid, 10s));
}

// An ordinary user's networks change that user's routing only, and never
// cover the default route; the rules go with the tunnel, and those a killed
// agent left go at its next start.
TEST_F(AgentServerTest, AnOrdinaryUsersTunnelRoutesThatUsersTrafficAlone) {
  StartAgent();
  AddUplink();
  // Nine networks the agent refuses as together covering the default route; the reply text below
  // names that case.
  json cover = StartRequest(1, "cover", "route.test:443");
  cover["params"]["allowedIps"] = {"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",   "8.0.0.0/5", "16.0.0.0/4",
                                   "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1", "2000::/3"};
  json mine = StartRequest(2, "mine", "route.test:443");
  mine["params"]["allowedIps"] = {"8.0.0.0/5", "128.0.0.0/1"};
  // The first pass ends the tunnel through its client; the second kills the agent with SIGKILL so
  // it cannot remove its rules, and the restarted agent must remove them.
  for (const bool killAgent : {false, true}) {
    UserClient user = RunAs(65534, json::array({json::array({cover, mine})}));
    const auto replies = Replies(user);
    // Three replies: hello, the refused cover start and the accepted mine start.
    ASSERT_EQ(replies.size(), 3u) << ReadFile(user.out);
    EXPECT_EQ(ErrorMessage(replies[1]), "allowedIps: together they cover the default route 0.0.0.0/0");
    ASSERT_EQ(replies[2]["ok"], true) << replies[2];
    EXPECT_EQ(replies[2]["result"]["interfaceName"], "CaldrixTun0");
    for (const char* dst : {"8.8.8.8", "200.1.1.1"}) {
      // Only uid 65534 is routed into the tunnel; root (0) and uid 1000 still reach the uplink.
      EXPECT_EQ(RouteDev(dst, 65534), "CaldrixTun0") << dst;
      EXPECT_EQ(RouteDev(dst, 0), "Uplink0") << dst << ": root's routing changed";
      EXPECT_EQ(RouteDev(dst, 1000), "Uplink0") << dst << ": another user's routing changed";
    }
    // A single uid rule across both families carries this user's traffic.
    EXPECT_EQ(UserRules(), 1);
    if (killAgent) {
      agent_->Kill(SIGKILL);
      ASSERT_TRUE(agent_->Wait(10s));
      ASSERT_TRUE(WaitUntil([&] { return !ns_.HasLink("CaldrixTun0"); }, 10s));
      // The adapter has gone with the killed agent but its rule stays; a rule pointing at an empty
      // table sends nothing into the tunnel.
      EXPECT_EQ(UserRules(), 1);  // an empty table's rule, until the next start
      End(user);
      StartAgent();
    } else {
      End(user);
    }
    // In both passes the rule must go: with the client in the first pass, at the restart in the
    // second.
    EXPECT_TRUE(WaitUntil([&] { return UserRules() == 0; }, 10s)) << "killed agent: " << killAgent;
    EXPECT_EQ(RouteDev("8.8.8.8", 65534), "Uplink0");
  }
}

// Starts are limited per user, not per connection; each ordinary user holds
// at most two slots and never the last free one, which is root's, as the
// last connection place is.
TEST_F(AgentServerTest, LimitsArePerUserAndRootAlwaysGetsAPlace) {
  StartAgent();
  json bad = json::array();
  for (int i = 1; i <= 5; ++i) bad.push_back(StartRequest(static_cast<std::uint64_t>(i), "t", "bad"));
  // Two requests a connection, a new connection for each pair.
  UserClient hasty = RunAs(65534, json::array({json::array({bad[0], bad[1]}), json::array({bad[2], bad[3]}),
                                               json::array({bad[4]})}),
                           true);
  auto replies = Replies(hasty);
  // Eight lines: a hello reply at 0, 3 and 6 and a start reply at 1, 2, 4, 5 and 7.
  ASSERT_EQ(replies.size(), 8u) << ReadFile(hasty.out);
  for (const std::size_t i : {1u, 2u, 4u, 5u}) EXPECT_EQ(ErrorCode(replies[i]), "validation_failed") << i;
  // The fifth start, on a fresh connection, is still rate limited: this user's bucket is shared by
  // all its connections, unlike root's.
  EXPECT_EQ(ErrorCode(replies[7]), "rate_limited") << replies[7];
  End(hasty);

  // a1 and a2 take slots 0 and 1; a3 meets the limit of two tunnels per ordinary user.
  UserClient a = RunAs(65533, json::array({json::array({StartRequest(1, "a1"), StartRequest(2, "a2"),
                                                         StartRequest(3, "a3")})}));
  replies = Replies(a);
  ASSERT_EQ(replies.size(), 4u) << ReadFile(a.out);
  EXPECT_EQ(replies[1]["ok"], true);
  EXPECT_EQ(replies[2]["ok"], true);
  EXPECT_EQ(ErrorCode(replies[3]), "tunnel_limit");
  EXPECT_EQ(ErrorMessage(replies[3]), "this user already holds 2 of the 4 tunnel slots");
  // b1 takes slot 2; b2 is refused because slot 3, the only free one, is kept for root. The three
  // empty groups give b four connections in all.
  UserClient b = RunAs(65532, json::array({json::array({StartRequest(1, "b1"), StartRequest(2, "b2")}),
                                           json::array(), json::array(), json::array()}));
  replies = Replies(b);
  ASSERT_EQ(replies.size(), 6u) << ReadFile(b.out);
  EXPECT_EQ(replies[1]["ok"], true);
  EXPECT_EQ(ErrorMessage(replies[2]), "all 4 tunnel slots are in use (the last one is kept for root)");
  // b holds four connections, a one; a third user gets two more, then none.
  UserClient c = RunAs(65531, json::array({json::array(), json::array(), json::array()}));
  replies = Replies(c);
  ASSERT_EQ(replies.size(), 3u) << ReadFile(c.out);
  EXPECT_EQ(replies[0]["ok"], true);
  EXPECT_EQ(replies[1]["ok"], true);
  EXPECT_EQ(ErrorCode(replies[2]), "busy");
  // Root takes the eighth connection place and the last tunnel slot, which shows as slot adapter
  // 3.
  LineClient root = Greeted();
  const auto started = root.Call(StartRequest(1, "r1"));
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(started["result"]["interfaceName"], "CaldrixTun3");
  for (auto* u : {&a, &b, &c}) End(*u);
}

// A greeted connection without tunnels is let go after the idle time-out
// (one second here); one that holds a tunnel stays.
TEST_F(AgentServerTest, IdleConnectionsWithoutTunnelsAreLetGo) {
  // The idle time-out, in seconds, set before the agent is started.
  agent_->SetEnv("CALDRIX_AGENT_IDLE_TIMEOUT", "1");
  StartAgent();
  LineClient idle = Greeted();
  LineClient holding = Greeted();
  ASSERT_EQ(holding.Call(StartRequest(1, "kept"))["ok"], true);
  // The idle client is closed within 10 s and the close logged once.
  EXPECT_TRUE(idle.ClosedWithin(10s));
  EXPECT_EQ(CountLogs("idle connection without tunnels, closing"), 1);
  bool timedOut = false;
  // A 2.5 s silence is more than twice the time-out, yet the tunnel holder is not closed.
  EXPECT_FALSE(holding.Next(2500ms, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(holding.Call(Req(2, "status"))["result"]["tunnels"].size(), 1u);
}

// A failed dial reads the same whatever the port did; the log has the
// details, and no field of a record outgrows its bound however long the
// request's values.
TEST_F(AgentServerTest, DialFailuresReadAlikeAndLoggedFieldsAreBounded) {
  StartAgent();
  LineClient c = Greeted();
  // The test double refuses the dial for fail.test; the client sees the generic text while the log
  // record keeps the real cause.
  const auto failed = c.Call(StartRequest(1, "f", "fail.test:443"));
  EXPECT_EQ(ErrorMessage(failed), "trusted: dial downstream: the tunnel server could not be reached");
  bool detailed = false;
  for (const auto& r : agent_->LogRecords())
    detailed |= r.value("msg", "") == "tunnel start failed" &&
                r.value("error", "") == "trusted: dial downstream: connection refused";
  EXPECT_TRUE(detailed);

  // Within one request line (64 KiB): long values, a thousand networks.
  json huge = StartRequest(2, std::string(20000, 'i'), std::string(20000, 'h') + ":443");
  huge["params"]["allowedIps"] = json::array();
  for (int i = 0; i < 1000; ++i) huge["params"]["allowedIps"].push_back("10.0.0.0/8");
  const auto refused = c.Call(huge);
  // Refused at validation, so the request reaches the log-writing path without starting anything.
  EXPECT_EQ(ErrorCode(refused), "validation_failed");
  const auto records = agent_->LogRecords();
  ASSERT_FALSE(records.empty());
  std::size_t longest = 0, longestList = 0;
  // Checks every record's top-level members; nested values are not inspected.
  for (const auto& r : records) {
    for (const auto& [key, value] : r.items()) {
      if (value.is_string()) longest = std::max(longest, value.get<std::string>().size());
      if (value.is_array()) longestList = std::max(longestList, value.size());
    }
  }
  // No logged string longer than 300 bytes and no logged list longer than 33 entries, whatever the
  // request carried.
  EXPECT_LE(longest, 300u);
  EXPECT_LE(longestList, 33u);
  bool cut = false;
  for (const auto& r : records)
    cut |= r.value("msg", "") == "start_tunnel validation failed" && r.value("tunnelId", "").ends_with(" bytes more)");
  EXPECT_TRUE(cut);
}

TEST_F(AgentServerTest, ConnectionWithoutHelloIsLetGo) {
  StartAgent();
  auto idle = LineClient::Connect(agent_->socket());
  ASSERT_TRUE(idle);
  // A connection that never sends hello is closed within 15 s and the drop is logged once.
  EXPECT_TRUE(idle->ClosedWithin(15s));
  EXPECT_EQ(CountLogs("no hello in time, dropping connection"), 1);
  // A greeted connection may stay quiet as long as it likes.
  LineClient quiet = Greeted();
  bool timedOut = false;
  // Six seconds of silence after hello pass without a close; the status call afterwards shows the
  // connection is still served.
  EXPECT_FALSE(quiet.Next(6s, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(quiet.Call(Req(1, "status"))["ok"], true);
}

TEST_F(AgentServerTest, SlotsBelongToConnectionsAndEachSeesOnlyItsOwn) {
  StartAgent();
  LineClient a = Greeted();
  LineClient b = Greeted();
  // Kept so the reply's expiresAt can be checked against what was sent.
  const auto first = StartRequest(1, "t1");
  auto r = a.Call(first);
  ASSERT_EQ(r["ok"], true) << r;
  // Slots are numbered per agent, not per connection, and each start gets the lowest free slot: 0,
  // then 1, then 2 for b.
  EXPECT_EQ(r["result"]["interfaceName"], "CaldrixTun0");
  EXPECT_EQ(r["result"]["tunnelId"], "t1");
  EXPECT_EQ(r["result"]["expiresAt"], first["params"]["expiresAt"]);
  EXPECT_EQ(a.Call(StartRequest(2, "t2"))["result"]["interfaceName"], "CaldrixTun1");
  // Tunnel ids must be unique only within one connection, which is why b can use "t1" below.
  EXPECT_EQ(ErrorMessage(a.Call(StartRequest(3, "t1"))), "tunnelId \"t1\" already in use");
  // The same id on another connection is its own tunnel.
  EXPECT_EQ(b.Call(StartRequest(1, "t1"))["result"]["interfaceName"], "CaldrixTun2");
  for (const char* link : {"CaldrixTun0", "CaldrixTun1", "CaldrixTun2"}) EXPECT_TRUE(ns_.HasLink(link)) << link;

  // Status lists only the asking connection's tunnels: two for a, one for b.
  const auto statusA = a.Call(Req(4, "status"))["result"]["tunnels"];
  ASSERT_EQ(statusA.size(), 2u);
  for (const auto& t : statusA) {
    EXPECT_TRUE(t["tunnelId"] == "t1" || t["tunnelId"] == "t2") << t;
    EXPECT_EQ(t["serverAddr"], "portal.test:443");
    EXPECT_EQ(t["assignedIp"], "10.8.0.2/24");
  }
  const auto statusB = b.Call(Req(2, "status"))["result"]["tunnels"];
  ASSERT_EQ(statusB.size(), 1u);
  EXPECT_EQ(statusB[0]["interfaceName"], "CaldrixTun2");

  // b cannot stop a's tunnel; a failed start frees its slot; the fifth is refused.
  EXPECT_EQ(ErrorCode(b.Call(Req(3, "stop_tunnel", {{"tunnelId", "t2"}}))), "not_found");
  // The dial fails after the slot was taken; b's next start getting slot adapter 3 shows the
  // failed start gave its slot back.
  const auto failed = b.Call(StartRequest(4, "f", "fail.test:443"));
  EXPECT_EQ(ErrorCode(failed), "tunnel_start_failed");
  EXPECT_EQ(ErrorMessage(failed), "trusted: dial downstream: the tunnel server could not be reached");
  EXPECT_EQ(b.Call(StartRequest(5, "t3"))["result"]["interfaceName"], "CaldrixTun3");
  // Another connection, with a full start bucket of its own, meets the slot
  // limit rather than the rate limit.
  LineClient c = Greeted();
  const auto full = c.Call(StartRequest(1, "t4"));
  EXPECT_EQ(ErrorCode(full), "tunnel_limit");
  EXPECT_EQ(ErrorMessage(full), "all 4 tunnel slots are in use");

  // A stop answers {} and sends no event; its slot is the next one taken.
  const auto stopped = a.Call(Req(5, "stop_tunnel", {{"tunnelId", "t1"}}));
  EXPECT_EQ(stopped, json::parse(R"({"type":"response","id":5,"ok":true,"result":{}})"));
  EXPECT_TRUE(WaitUntil([&] { return !ns_.HasLink("CaldrixTun0"); }, 5s));
  bool timedOut = false;
  // No tunnel_closed event follows a stop the client asked for.
  EXPECT_FALSE(a.Next(500ms, &timedOut));
  EXPECT_TRUE(timedOut);
  // Slot 0, freed by the stop, is the lowest free one and is taken next.
  EXPECT_EQ(b.Call(StartRequest(7, "t4"))["result"]["interfaceName"], "CaldrixTun0");
}

TEST_F(AgentServerTest, TunnelsEndingOnTheirOwnAreReportedOnce) {
  StartAgent();
  LineClient c = Greeted();
  // A 2 s lifetime, and an address the test double ends on its own, give one expiry and one
  // transport failure.
  ASSERT_EQ(c.Call(StartRequest(1, "short", "portal.test:443", 2s))["ok"], true);
  ASSERT_EQ(c.Call(StartRequest(2, "dying", "die.test:443"))["ok"], true);
  // The two events may come in either order, so they are keyed by tunnel id.
  std::map<std::string, json> events;
  for (int i = 0; i < 2; ++i) {
    const auto e = c.Next(10s);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["type"], "event");
    EXPECT_EQ((*e)["event"], "tunnel_closed");
    // Events carry no id; they answer no request.
    EXPECT_FALSE(e->contains("id"));
    events[(*e)["data"]["tunnelId"]] = (*e)["data"];
  }
  EXPECT_EQ(events["short"], json::parse(R"({"tunnelId":"short","reason":"expired","message":"Trusted connection TTL expired"})"));
  EXPECT_EQ(events["dying"], json::parse(R"({"tunnelId":"dying","reason":"transport_error","message":"Trusted connection transport to the server died: read: connection reset by peer"})"));
  // Both tunnels are gone from status and from the namespace, so each is reported exactly once.
  EXPECT_EQ(c.Call(Req(3, "status"))["result"]["tunnels"], json::array());
  EXPECT_FALSE(ns_.HasLink("CaldrixTun0"));
  EXPECT_FALSE(ns_.HasLink("CaldrixTun1"));
}

TEST_F(AgentServerTest, KilledClientLosesItsTunnelsAndSlots) {
  StartAgent();
  // A separate process that starts two tunnels and is then killed.
  const std::string script =
      "import socket,json,sys,time\n"
      "s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1]);f=s.makefile('rwb')\n"
      "def call(o):\n"
      "  f.write((json.dumps(o)+'\\n').encode());f.flush();return json.loads(f.readline())\n"
      "call({'type':'request','op':'hello','params':{'protocolVersion':1}})\n"
      "for i in (1,2):\n"
      "  p=json.loads(sys.argv[2]);p['id']=i;p['params']['tunnelId']='k%d'%i\n"
      "  assert call(p)['ok']\n"
      "print('started',flush=True)\n"
      "time.sleep(60)\n";
  const std::string out = dir_ + "/client.txt";
  const auto child = Spawn({process::lookPath("python3"), "-c", script, agent_->socket(), StartRequest(0, "x").dump()}, {}, out);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find("started") != std::string::npos; }, 10s)) << ReadFile(out);
  EXPECT_TRUE(ns_.HasLink("CaldrixTun0"));
  EXPECT_TRUE(ns_.HasLink("CaldrixTun1"));
  ::kill(child.pid, SIGKILL);
  WaitExit(child.pid, 5s);
  // Both adapters must go within 5 s of the kill.
  ASSERT_TRUE(WaitUntil([&] { return !ns_.HasLink("CaldrixTun0") && !ns_.HasLink("CaldrixTun1"); }, 5s));
  // The record comes after the slots were freed.
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& r : agent_->LogRecords())
          if (r.value("msg", "") == "client disconnected" && r.value("tunnelsClosed", 0) == 2) return true;
        return false;
      },
      5s));
  // All four slots are free again.
  LineClient c = Greeted();
  // Four successful starts show every slot was returned, and this root connection has a full
  // bucket.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(c.Call(StartRequest(static_cast<std::uint64_t>(i), "n" + std::to_string(i)))["ok"], true) << i;
}

TEST_F(AgentServerTest, ClientThatStopsReadingIsFreedByTheWriteDeadline) {
  StartAgent();
  LineClient stalled = Greeted();
  ASSERT_EQ(stalled.Call(StartRequest(1, "held"))["ok"], true);
  // Requests without reading the answers, until our own sends back up.
  const std::string status = Req(2, "status").dump();
  bool backedUp = false;
  // A send that misses its 200 ms deadline means the buffers have filled; 200000 attempts bound
  // the loop.
  for (int i = 0; i < 200000 && !backedUp; ++i)
    backedUp = !stalled.conn().WriteLine(status, std::chrono::milliseconds(200));
  ASSERT_TRUE(backedUp);
  // The agent gives up on its blocked reply and closes the connection and its tunnel.
  EXPECT_TRUE(WaitUntil([&] { return !ns_.HasLink("CaldrixTun0"); }, 15s));
  EXPECT_TRUE(stalled.ClosedWithin(15s));
  LineClient other = Greeted();
  EXPECT_EQ(other.Call(Req(1, "status"))["ok"], true);
}

// uid 65534 may connect and see its own tunnels, which are none, but not the agent-wide view.
TEST_F(AgentServerTest, NonRootClientConnectsButGetsNoAgentWideStatus) {
  StartAgent();
  const std::string script =
      "import os,socket,json,sys\n"
      "os.setgroups([]);os.setgid(65534);os.setuid(65534)\n"
      "s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1]);f=s.makefile('rwb')\n"
      "def call(o):\n"
      "  f.write((json.dumps(o)+'\\n').encode());f.flush();return f.readline().decode().strip()\n"
      "print(call({'type':'request','op':'hello','params':{'protocolVersion':1}}))\n"
      "print(call({'type':'request','id':1,'op':'status'}))\n"
      "print(call({'type':'request','id':2,'op':'agent_status'}))\n";
  const std::string out = dir_ + "/nobody.txt";
  const auto child = Spawn({process::lookPath("python3"), "-c", script, agent_->socket()}, {}, out);
  // The script exits on its own after three calls; its exit code 0 shows each reply was read.
  ASSERT_EQ(WaitExit(child.pid, 10s), std::optional<int>(0)) << ReadFile(out);
  const auto lines = ReadJsonLines(out);
  ASSERT_EQ(lines.size(), 3u) << ReadFile(out);
  EXPECT_EQ(lines[0]["ok"], true);
  EXPECT_EQ(lines[1]["result"]["tunnels"], json::array());
  EXPECT_EQ(ErrorMessage(lines[2]), "agent_status is answered for root only");
  bool logged = false;
  for (const auto& r : agent_->LogRecords())
    logged |= r.value("msg", "") == "client connected" && r.value("uid", -1) == 65534 && r.value("pid", 0) == child.pid;
  EXPECT_TRUE(logged);
}

TEST_F(AgentServerTest, StatusCommandListsEveryConnectionForRoot) {
  StartAgent();
  LineClient c = Greeted();
  ASSERT_EQ(c.Call(StartRequest(1, "shown"))["ok"], true);
  const std::string out = dir_ + "/status.txt";
  // Runs the agent binary's status command as root against the same socket; with --json it prints
  // one JSON document.
  auto child = Spawn({CALDRIX_TEST_AGENT_BIN, "status", "--json", "-socket", agent_->socket()}, {}, out);
  ASSERT_EQ(WaitExit(child.pid, 10s), std::optional<int>(0)) << ReadFile(out);
  const json s = json::parse(ReadFile(out));
  EXPECT_EQ(s["agentVersion"], "3.0.2");
  int tunnels = 0;
  for (const auto& conn : s["connections"]) {
    EXPECT_EQ(conn["uid"], 0);
    for (const auto& t : conn["tunnels"]) {
      ++tunnels;
      EXPECT_EQ(t["tunnelId"], "shown");
      EXPECT_EQ(t["slot"], 0);
      // The byte counts and the handshake age are the ones the test double reports.
      EXPECT_EQ(t["rxBytes"], 1000);
      EXPECT_EQ(t["txBytes"], 2000);
      EXPECT_GE(t["handshakeAgeSec"], 0);
    }
  }
  EXPECT_EQ(tunnels, 1);
  const std::string table = dir_ + "/table.txt";
  // Without --json the same data comes as a table that must name the tunnel id and its adapter.
  child = Spawn({CALDRIX_TEST_AGENT_BIN, "status", "-socket", agent_->socket()}, {}, table);
  ASSERT_EQ(WaitExit(child.pid, 10s), std::optional<int>(0));
  EXPECT_NE(ReadFile(table).find("shown"), std::string::npos) << ReadFile(table);
  EXPECT_NE(ReadFile(table).find("CaldrixTun0"), std::string::npos);
}

TEST_F(AgentServerTest, SecondAgentOnTheSocketIsRefused) {
  StartAgent();
  const std::string out = dir_ + "/second.txt";
  // A separate log directory keeps this second agent's records apart from the first's.
  const auto second = Spawn({CALDRIX_TEST_AGENT_BIN, "debug", "-socket", agent_->socket()},
                            {{"CALDRIX_AGENT_LOG_DIR", dir_ + "/logs2"}}, out);
  // Exit code 1 with the in-use message and a hint; the first agent goes on answering below.
  EXPECT_EQ(WaitExit(second.pid, 10s), std::optional<int>(1));
  EXPECT_NE(ReadFile(out).find("listen socket " + agent_->socket() + ": address already in use"), std::string::npos)
      << ReadFile(out);
  EXPECT_NE(ReadFile(out).find("Hint: "), std::string::npos);
  LineClient c = Greeted();
  EXPECT_EQ(c.Call(Req(1, "status"))["ok"], true);
}

TEST_F(AgentServerTest, OrphanAdaptersOfSlotNamesAreRemovedAtStart) {
  // An adapter with a slot name, left from an earlier run, and an adapter with an unrelated name
  // are both present before the agent starts.
  ASSERT_EQ(std::system(("ip -n " + ns_.name() + " tuntap add dev CaldrixTun2 mode tun").c_str()), 0);
  ASSERT_EQ(std::system(("ip -n " + ns_.name() + " tuntap add dev OtherTun mode tun").c_str()), 0);
  StartAgent();
  // Start-up removes only the adapter that bears a slot name and logs its name.
  EXPECT_FALSE(ns_.HasLink("CaldrixTun2"));
  EXPECT_TRUE(ns_.HasLink("OtherTun"));
  bool logged = false;
  for (const auto& r : agent_->LogRecords())
    logged |= r.value("msg", "") == "found orphan tun adapter, releasing" && r.value("adapter", "") == "CaldrixTun2";
  EXPECT_TRUE(logged);
}

TEST_F(AgentServerTest, StopClosesEveryClientAndTunnelFirst) {
  StartAgent();
  LineClient c = Greeted();
  ASSERT_EQ(c.Call(StartRequest(1, "a"))["ok"], true);
  ASSERT_EQ(c.Call(StartRequest(2, "b"))["ok"], true);
  // SIGTERM asks for the orderly stop; exit code 0 is expected.
  agent_->Kill(SIGTERM);
  EXPECT_EQ(agent_->Wait(10s), std::optional<int>(0));
  // By the time the process has exited the client's connection is already closed, and both
  // adapters are gone.
  EXPECT_TRUE(c.ClosedWithin(1s));
  EXPECT_FALSE(ns_.HasLink("CaldrixTun0"));
  EXPECT_FALSE(ns_.HasLink("CaldrixTun1"));
  const auto logs = agent_->LogRecords();
  ASSERT_FALSE(logs.empty());
  // The stop record is the last one, after the disconnect record that counts both tunnels.
  EXPECT_EQ(logs.back()["msg"], "agent stopped");
  bool closedBoth = false;
  for (const auto& r : logs) closedBoth |= r.value("msg", "") == "client disconnected" && r.value("tunnelsClosed", 0) == 2;
  EXPECT_TRUE(closedBoth);
  // The socket goes with the agent, so a client sees "not running".
  EXPECT_NE(::access(agent_->socket().c_str(), F_OK), 0);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // Binds a datagram socket at `path` so a child told of it through NOTIFY_SOCKET can send its
  // notifications here.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and at most size-1 bytes are copied, so sun_path stays NUL-terminated; a
    // longer path is cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Unlinks the bound path so the socket file does not remain in the directory.
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next notification, or empty after `timeout`.
  std::string Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_;
  bool bound_ = false;
};

TEST_F(AgentServerTest, RunModeReportsReadyAndStoppingToSystemd) {
  // Created before the child so the socket exists when the agent reads NOTIFY_SOCKET.
  NotifySocket notify(dir_ + "/notify.sock");
  ASSERT_TRUE(notify.bound());
  const std::string sock = dir_ + "/run/agent.sock";
  // Run mode is started inside the namespace with `ip netns exec`, not through AgentProcess, with
  // its socket under the temporary directory.
  const auto child = Spawn({process::lookPath("ip"), "netns", "exec", ns_.name(), CALDRIX_TEST_AGENT_BIN, "run",
                            "-socket", sock},
                           {{"NOTIFY_SOCKET", dir_ + "/notify.sock"}, {"CALDRIX_AGENT_LOG_DIR", dir_ + "/logs"}},
                           dir_ + "/run-output.txt");
  // READY=1 is the first notification, and the connection right after it must succeed.
  EXPECT_EQ(notify.Next(10s), "READY=1");
  // Ready means the socket answers.
  auto c = LineClient::Connect(sock);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Hello());
  ::kill(child.pid, SIGTERM);
  // SIGTERM brings STOPPING=1, then exit code 0 and the client's close.
  EXPECT_EQ(notify.Next(10s), "STOPPING=1");
  EXPECT_EQ(WaitExit(child.pid, 10s), std::optional<int>(0));
  EXPECT_TRUE(c->ClosedWithin(1s));
  // No console output in service mode: the records go to the file only.
  EXPECT_EQ(ReadFile(dir_ + "/run-output.txt"), "");
}

}  // namespace
}  // namespace caldrix::testing
