/*
 * Integration tests for the request task's main flow, all built on the RequestTaskTest fixture.
 * They cover chained createSession calls and their bulk headers, the choice of master secret, the
 * p2p payload secret, session failures run as parameters, failing operations in the wait loop, and
 * portal approval before anything is sent. Each test scripts the simulated portal with
 * StartWithClient JSON and starts a request. It then checks the recorded createSession calls,
 * registry items, published updates and captured log lines. Tests that loop over cases reset
 * taskEnded_, the registry, the log sink and the events before each case.
 */
#include "requests/request_task.hpp"

#include <gtest/gtest.h>

#include "requests/portal_calls.hpp"
#include "support/request_task_fixture.hpp"
#include "support/approved_portals.hpp"

namespace caldrix::testing {
namespace {

using records::ItemStatus;

TEST_F(RequestTaskTest, ThreeItemsAreChainedAndTheMarkedSecretBecomesMaster) {
  // masterIndex 1 marks the second item's secret as the master.
  StartWithClient({{"masterIndex", 1}});
  auto request = MakeRequest("wdc", 3, "wdc");
  Start(request);
  // One opening update plus a secret update for each of the three items.
  ASSERT_TRUE(WaitUpdates(4));

  const auto calls = CreateSessions();
  ASSERT_EQ(calls.size(), 3u);
  // Only the first call carries X-BULK-FIRST-TIME. Each later call sends the bulkCode from the
  // previous reply as X-BULK-KEY, so call 2 uses call 1's reply and call 3 uses call 2's.
  EXPECT_EQ(RecordedHeader(calls[0], "X-BULK-FIRST-TIME"), "true");
  EXPECT_FALSE(HasRecordedHeader(calls[0], "X-BULK-KEY"));
  for (int i = 1; i < 3; ++i) {
    const auto previous = nlohmann::json::parse(calls[i - 1].at("reply").get<std::string>());
    EXPECT_EQ(RecordedHeader(calls[i], "X-BULK-KEY"), previous.at("bulkCode")) << i;
    EXPECT_FALSE(HasRecordedHeader(calls[i], "X-BULK-FIRST-TIME")) << i;
  }
  for (const auto& c : calls) {
    EXPECT_EQ(RecordedHeader(c, "x-os-name"), "Debian GNU/Linux");
    EXPECT_EQ(c.at("status"), 200);
  }

  const auto second = nlohmann::json::parse(calls[1].at("reply").get<std::string>());
  {
    const auto items = registry_->Items(request->UUID);
    ASSERT_EQ(items.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const auto reply = nlohmann::json::parse(calls[i].at("reply").get<std::string>());
      EXPECT_EQ(items[i].Secret, reply.at("secret"));
      EXPECT_EQ(items[i].BulkCode, reply.at("bulkCode"));
      EXPECT_EQ(items[i].Status, records::ItemStatus::WAITING_VALIDATION);
      EXPECT_EQ(items[i].IsMaster, i == 1);
    }
    // Even though obj-0 holds its own secret, the portal view of obj-0 uses the master's secret,
    // taken from the second reply, as its request secret.
    const auto first = requests::portalItemOf(*registry_, request->UUID, "obj-0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->requestSecret, second.at("secret"));
  }

  const auto updates = Updates();
  ASSERT_EQ(updates.size(), 4u);
  // The opening update has four values with a text in the last one. The per-item updates add the
  // objId as a fifth value.
  EXPECT_EQ(updates[0].values.size(), 4u);
  EXPECT_EQ(updates[0].values[3], "Request processed by worker");
  for (int i = 0; i < 3; ++i) {
    const auto& v = updates[i + 1].values;
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], "wdc");
    EXPECT_EQ(v[1], "req-1");
    EXPECT_EQ(v[3], "Secret received (obj-" + std::to_string(i) + ")");
    EXPECT_EQ(v[4], "obj-" + std::to_string(i));
  }
  // The first update already shows every item waiting for its secret.
  for (const auto& item : updates[0].values[2]) EXPECT_EQ(item.at("status"), 1);
  EXPECT_EQ(foregrounds_.load(), 3);

  // The wait loop: an unknown objId and an unknown operation change nothing.
  ASSERT_TRUE(Send(request, "openVolume", {{"objId", "nobody"}}));
  ASSERT_TRUE(Send(request, "fly", nlohmann::json::object()));
  ASSERT_TRUE(Send(request, "openVolume", {{"objId", "obj-1"}}));
  ASSERT_TRUE(WaitUntil([&] { return !os_->Opened().empty(); }, 10s));
  // Only the valid openVolume reached the fake OS.
  EXPECT_EQ(os_->Opened(), std::vector<std::string>{"drive-1"});
  // An unknown operation logs a warning and the task carries on.
  EXPECT_TRUE(sink_->Has(log::Level::Warn, "Unknown operation received"));
  EXPECT_FALSE(taskEnded_.IsClosed());

  // Closing StopChan ends the task manually and leaves every item in the status it had.
  request->StopChan.Close();
  ASSERT_TRUE(taskEnded_.WaitFor(10s));
  EXPECT_TRUE(sink_->Has(log::Level::Info, "Communication stopped manually"));
  EXPECT_TRUE(sink_->Has(log::Level::Debug, "Request processing finished"));
  EXPECT_EQ(Statuses(request), std::vector<records::ItemStatus>(3, records::ItemStatus::WAITING_VALIDATION));
}

TEST_F(RequestTaskTest, P2pCallsCarryTheMasterSecretOnceGranted) {
  StartWithClient({{"masterIndex", 1}});
  auto request = MakeRequest("p2p", 3, "p2p");
  Start(request);
  ASSERT_TRUE(WaitUpdates(4));
  const auto calls = CreateSessions();
  ASSERT_EQ(calls.size(), 3u);
  const auto second = nlohmann::json::parse(calls[1].at("reply").get<std::string>());
  // The first two calls send an empty secret because no master had been granted yet. The third
  // carries the second reply's secret, since masterIndex is 1.
  EXPECT_EQ(calls[0].at("payload").at("secret"), "");
  EXPECT_EQ(calls[1].at("payload").at("secret"), "");
  EXPECT_EQ(calls[2].at("payload").at("secret"), second.at("secret"));
  EXPECT_EQ(calls[0].at("target"), "/api/p2p");

  // Closing appDone_ ends the task with a different log line from the manual stop through
  // StopChan.
  appDone_.Close();
  ASSERT_TRUE(taskEnded_.WaitFor(10s));
  EXPECT_TRUE(sink_->Has(log::Level::Info, "Communication terminated"));
}

// One failure scenario. The name becomes the test's name, and the rule is injected into the
// simulated portal as a failure.
struct SessionFailure {
  std::string name;
  nlohmann::json rule;
  std::string wantLog;
  std::string wantText;  // empty: not checked
};

// Prints only the name, so failure messages identify the case.
void PrintTo(const SessionFailure& c, std::ostream* os) { *os << c.name; }

class SessionFailureTest : public RequestTaskTest,
                           public ::testing::WithParamInterface<SessionFailure> {};

TEST_P(SessionFailureTest, AFailedSecondCreateSessionEndsTheTask) {
  const auto& c = GetParam();
  StartWithClient({{"failures", {c.rule}}});
  auto request = MakeRequest("wdc", 3, "wdc");
  Start(request);
  ASSERT_TRUE(taskEnded_.WaitFor(15s));
  // The failure hits the second call. obj-0 is already validated, obj-1 is marked ERROR, and obj-2
  // is never reached, so it is still waiting for its secret.
  EXPECT_EQ(Statuses(request), (std::vector<records::ItemStatus>{records::ItemStatus::WAITING_VALIDATION,
                                                        records::ItemStatus::ERROR,
                                                        records::ItemStatus::WAITING_SECRET}));
  EXPECT_TRUE(sink_->Has(log::Level::Error, c.wantLog));
  const auto updates = Updates();
  ASSERT_FALSE(updates.empty());
  const auto& last = updates.back().values;
  ASSERT_EQ(last.size(), 5u);
  // The last update reports the item whose session failed.
  EXPECT_EQ(last[4], "obj-1");
  if (!c.wantText.empty()) {
    EXPECT_EQ(last[3], c.wantText);
  }
  // The request stays in the registry after its task has ended.
  EXPECT_NE(registry_->Find("req-1"), nullptr);
  // The third createSession is never made.
  EXPECT_EQ(CreateSessions().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SessionFailureTest,
    ::testing::Values(
        SessionFailure{"Refused",
                       {{"call", "createSession"}, {"bulkIndex", 1}, {"status", 403},
                        {"body", R"({"message":"denied"})"}},
                       "Error during createSession request",
                       "Received non-200 status code: 403, message: denied"},
        SessionFailure{"NotASessionReply",
                       {{"call", "createSession"}, {"bulkIndex", 1}, {"status", 200}, {"body", "[1,2]"}},
                       "Error decoding secret from response", ""}),
    [](const ::testing::TestParamInfo<SessionFailure>& p) { return p.param.name; });

TEST_F(RequestTaskTest, FailingOperationsGoThroughTheFailurePathAndEnd) {
  struct Case {
    std::string op;
    nlohmann::json data;
    std::string bodyKind;
    std::string wantText;
    std::string wantLog;
  };
  // The openVolume cases fail on the data it receives: a non-object value, a missing objId, a
  // non-string objId, and a p2p body where a WebDAV body is needed.
  const std::vector<Case> cases = {
      {"openVolume", "x", "wdc", "invalid communication data type", "Invalid communication data type"},
      {"openVolume", nlohmann::json::object(), "wdc", "objId not found or not a string",
       "objId not found or not a string"},
      {"openVolume", {{"objId", 7}}, "wdc", "objId not found or not a string",
       "objId not found or not a string"},
      {"openVolume", {{"objId", "obj-0"}}, "p2p", "invalid body type for WDC", "Invalid body type for WDC"},
      // No portal client: the credentials cannot be asked for.
      {"askCredential", nlohmann::json::object(), "wdc", "HTTP client not initialized",
       "Error requesting WebDAV credentials"},
      {"askCredentialP2P", nlohmann::json::object(), "p2p", "HTTP client not initialized",
       "Error requesting P2P credentials"},
  };
  for (const auto& c : cases) {
    // Fresh end signal, registry, log sink and events for each case, so results do not carry over
    // from the case before.
    taskEnded_ = Done();
    (void)registry_->Clear();
    sink_ = std::make_shared<CaptureSink>();
    { std::lock_guard lock(mu_); events_.clear(); }
    // A request of another kind skips the session phase and waits at once.
    auto request = MakeRequest("other", 2, c.bodyKind);
    Start(request);
    ASSERT_TRUE(Send(request, c.op, c.data)) << c.wantText;
    ASSERT_TRUE(taskEnded_.WaitFor(10s)) << c.wantText;
    // Any of these failures marks every item of the request ERROR.
    EXPECT_EQ(Statuses(request), std::vector<records::ItemStatus>(2, records::ItemStatus::ERROR)) << c.wantText;
    const auto updates = Updates();
    // With no session phase, the failure update is the only update, and it names no objId.
    ASSERT_EQ(updates.size(), 1u) << c.wantText;
    EXPECT_EQ(updates[0].values[3], c.wantText);
    EXPECT_EQ(updates[0].values[4], "");
    EXPECT_TRUE(sink_->Has(log::Level::Error, c.wantLog)) << c.wantLog;
  }
}

// The device's details go to no server before it is approved: by the
// administrator's list or, when a page can ask, by the user.
TEST_F(RequestTaskTest, NothingReachesAPortalBeforeItIsApproved) {
  StartWithClient(nlohmann::json::object());
  const std::string portal = sim_->url;  // "https://127.0.0.1:<port>"
  // The same port on another loopback address, so it counts as a different origin from the portal.
  const std::string elsewhere = "https://127.0.0.2:" + std::to_string(sim_->port);
  struct Case {
    std::string name;
    std::vector<std::string> listed;
    std::optional<bool> answer;  // the user's, when asked; nullopt: nobody can answer
    std::string shareUrl;        // empty: on the portal's own server
    std::string refused;         // the origin named by the error; empty: approved
    std::vector<std::string> wantAsked;
  };
  // In "listed, not asked", answer false is never consulted because the list already approves the
  // portal. In the last case the portal is listed, but item 1's share points to an unlisted
  // origin, and that origin is refused without asking anyone.
  const std::vector<Case> cases = {
      {"another portal listed", {"https://portal.example"}, std::nullopt, "", portal, {}},
      {"the user refuses", {}, false, "", portal, {portal}},
      {"the user allows", {}, true, "", "", {portal}},
      {"listed, not asked", {portal}, false, "", "", {}},
      {"share on an unlisted server", {portal}, std::nullopt, elsewhere + "/dav/x", elsewhere, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    taskEnded_ = Done();
    (void)registry_->Clear();
    { std::lock_guard lock(mu_); events_.clear(); }
    // Each case writes its own list file, named by its index: the third case uses list-2.
    ApprovePortalsInThisProcess(tmp_ + "/list-" + std::to_string(&c - cases.data()), c.listed);
    std::vector<std::string> asked;
    configureEnv_ = [&](requests::RequestTaskEnv& env) {
      // With no answer, askPortalApproval is left unset, so nobody can be asked.
      if (!c.answer) return;
      env.askPortalApproval = [&asked, answer = *c.answer](std::string origin) -> asio::awaitable<bool> {
        asked.push_back(origin);
        co_return answer;
      };
    };
    // The recorded createSession calls pile up across cases, so only the growth during this case
    // is checked.
    const std::size_t sessionsBefore = CreateSessions().size();
    auto request = MakeRequest("wdc", 2, "wdc", [&](auto& items) {
      // Only the second item's share URL is changed.
      if (!c.shareUrl.empty()) std::get<records::Browser2ClientWDCBody>(items[1].Body).Url = c.shareUrl;
    });
    Start(request);
    if (c.refused.empty()) {
      ASSERT_TRUE(WaitUpdates(3));
      EXPECT_EQ(CreateSessions().size(), sessionsBefore + 2);
      EXPECT_EQ(Statuses(request), std::vector<records::ItemStatus>(2, records::ItemStatus::WAITING_VALIDATION));
      request->StopChan.Close();
      ASSERT_TRUE(taskEnded_.WaitFor(10s));
    } else {
      ASSERT_TRUE(taskEnded_.WaitFor(10s));
      EXPECT_EQ(Statuses(request), std::vector<records::ItemStatus>(2, records::ItemStatus::ERROR));
      const auto updates = Updates();
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].values[3], "portal " + c.refused + " is not approved to use Caldrix Client");
      // When the portal is refused, no createSession call is made at all.
      EXPECT_EQ(CreateSessions().size(), sessionsBefore);
    }
    EXPECT_EQ(asked, c.wantAsked);
  }
  // Cleared because the last callback refers to `asked` and `c`, which end with the loop.
  configureEnv_ = nullptr;
}

}  // namespace
}  // namespace caldrix::testing
