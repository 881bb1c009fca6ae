#include "client/request_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>

#include "common/browser_message_channel.hpp"
#include "core/runner.hpp"
#include "httpvalidator/portal_client.hpp"
#include "osmanager/os_manager.hpp"
#include "portal_sim_fixture.hpp"
#include "process.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::ItemStatus;

// The host layer is another module; the task only needs its header set and
// the explorer, so a fixed stand-in serves here.
class FixedOsManager : public osmanager::OsManager {
 public:
  Status CleanupRcloneProcesses() override { return Unavailable(); }
  Status ExtractAllInfo() override { return Unavailable(); }
  Result<std::vector<std::string>> FindNextAvailableDriveLetters(int) override { return Unavailable(); }
  std::map<std::string, std::string> GetHeaderBasicInfo() override {
    return {{"x-os-name", "Debian GNU/Linux"}, {"x-env-type", "production"}};
  }
  Result<bool> IsWebDAVMounted(const std::string&, const std::string&) override { return Unavailable(); }
  Status MountWebDavVolume(const std::string&, const std::string&, const std::string&,
                           const std::string&, const common::WDCCredentialStructure&,
                           const std::string&, const std::string&) override {
    return Unavailable();
  }
  Status OpenFileInFileExplorer(const std::string&) override { return Unavailable(); }
  Status OpenVolumeInFileExplorer(const std::string& volume, const std::string&,
                                  const std::string&) override {
    std::lock_guard lock(mu);
    opened.push_back(volume);
    return Ok();
  }
  void SetErrorCallback(osmanager::ErrorCallback) override {}
  osmanager::SharedFoldersState SharedFoldersStatus() override { return {}; }
  Result<std::string> ToJSON(const std::string&) override { return Unavailable(); }
  void UnmountAllWebDavVolume() override {}
  Status UnmountWebDavVolume(const std::string&) override { return Unavailable(); }

  std::vector<std::string> Opened() {
    std::lock_guard lock(mu);
    return opened;
  }

 private:
  static std::unexpected<Error> Unavailable() { return Fail("not available"); }
  std::mutex mu;
  std::vector<std::string> opened;
};

struct Event {
  std::string name;
  nlohmann::json values;
};

class RequestTaskTest : public PortalSimTest {
 protected:
  void TearDown() override {
    appDone_.Close();
    taskEnded_.WaitFor(10s);
    runner_.Shutdown(2000ms);
    PortalSimTest::TearDown();
  }

  void StartWithClient(nlohmann::json config) {
    StartSim(std::move(config));
    client_ = NewPortalClient();
    ASSERT_TRUE(client_);
  }

  client::RequestPtr MakeRequest(const std::string& type, int items, const std::string& kind) {
    auto r = std::make_shared<common::Browser2ClientRequest>();
    r->Type = type;
    r->UUID = "req-1";
    r->BrowserCommunicationChan =
        std::make_shared<common::BrowserMessageChannel>(runner_.Context().get_executor(), 0);
    const std::string base = sim_ ? sim_->url : "https://127.0.0.1:1";
    for (int i = 0; i < items; ++i) {
      common::Browser2ClientData d;
      d.Type = type;
      const std::string objId = "obj-" + std::to_string(i);
      if (kind == "p2p") {
        common::Browser2ClientP2PBody b;
        b.OriginUrl = base;
        b.ObjId = objId;
        d.Body = b;
      } else {
        common::Browser2ClientWDCBody b;
        b.OriginUrl = base;
        b.Url = base + "/dav/" + objId;
        b.SfType = "webdav";
        b.ObjId = objId;
        b.DrivePath = "drive-" + std::to_string(i);
        d.Body = b;
      }
      r->Data.push_back(std::move(d));
    }
    return r;
  }

  void Start(const client::RequestPtr& request) {
    client::RequestTaskEnv env;
    env.logger = log::Logger({sink_}, log::Level::Debug);
    env.appDone = appDone_;
    env.httpClient = client_;
    env.osManager = [os = os_] { return os; };
    env.emit = [this](const std::string& name, nlohmann::json values) {
      std::lock_guard lock(mu_);
      events_.push_back({name, std::move(values)});
    };
    env.bringAppToForeground = [this] { ++foregrounds_; };
    env.activeRequestsMap = &active_;
    active_.Store(request->UUID, request);
    asio::co_spawn(runner_.Context(), client::RunRequestTask(std::move(env), request),
                   [done = taskEnded_](std::exception_ptr) { done.Close(); });
  }

  // Hands a message over; true once the task has taken it.
  bool Send(const client::RequestPtr& request, const std::string& op, nlohmann::json data) {
    auto f = request->BrowserCommunicationChan->async_send(
        boost::system::error_code{}, common::BrowserCommunicationMessage{op, std::move(data)},
        asio::use_future);
    return f.wait_for(10s) == std::future_status::ready;
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> Updates() {
    std::vector<Event> out;
    for (auto& e : Events()) {
      if (e.name == "update-request") out.push_back(e);
    }
    return out;
  }
  bool WaitUpdates(std::size_t n) {
    return WaitUntil([&] { return Updates().size() >= n; }, 15s);
  }
  std::vector<ItemStatus> Statuses(const client::RequestPtr& r) {
    std::lock_guard lock(r->mu);
    std::vector<ItemStatus> out;
    for (const auto& d : r->Data) out.push_back(d.Status);
    return out;
  }
  std::vector<nlohmann::json> CreateSessions() {
    std::vector<nlohmann::json> out;
    for (auto& c : sim_->Calls()) {
      if (c.at("call") == "createSession") out.push_back(c);
    }
    return out;
  }

  IoRunner runner_{2};
  Done appDone_;
  Done taskEnded_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<FixedOsManager> os_ = std::make_shared<FixedOsManager>();
  std::shared_ptr<httpvalidator::Client> client_;
  ConcurrentMap<std::string, client::RequestPtr> active_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::atomic<int> foregrounds_{0};
};

TEST_F(RequestTaskTest, ThreeItemsAreChainedAndTheMarkedSecretBecomesMaster) {
  StartWithClient({{"masterIndex", 1}});
  auto request = MakeRequest("wdc", 3, "wdc");
  Start(request);
  ASSERT_TRUE(WaitUpdates(4));

  const auto calls = CreateSessions();
  ASSERT_EQ(calls.size(), 3u);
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
    std::lock_guard lock(request->mu);
    for (int i = 0; i < 3; ++i) {
      const auto reply = nlohmann::json::parse(calls[i].at("reply").get<std::string>());
      EXPECT_EQ(request->Data[i].Secret, reply.at("secret"));
      EXPECT_EQ(request->Data[i].BulkCode, reply.at("bulkCode"));
      EXPECT_EQ(request->Data[i].Status, ItemStatus::WAITING_VALIDATION);
      EXPECT_EQ(request->Data[i].IsMaster, i == 1);
    }
    EXPECT_EQ(request->Secret, second.at("secret"));
  }

  const auto updates = Updates();
  ASSERT_EQ(updates.size(), 4u);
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
  EXPECT_EQ(os_->Opened(), std::vector<std::string>{"drive-1"});
  EXPECT_TRUE(sink_->Has(log::Level::Warn, "Unknown operation received"));
  EXPECT_FALSE(taskEnded_.IsClosed());

  request->StopChan.Close();
  ASSERT_TRUE(taskEnded_.WaitFor(10s));
  EXPECT_TRUE(sink_->Has(log::Level::Info, "Communication stopped manually"));
  EXPECT_TRUE(sink_->Has(log::Level::Debug, "Request processing finished"));
  EXPECT_EQ(Statuses(request), std::vector<ItemStatus>(3, ItemStatus::WAITING_VALIDATION));
}

TEST_F(RequestTaskTest, P2pCallsCarryTheMasterSecretOnceGranted) {
  StartWithClient({{"masterIndex", 1}});
  auto request = MakeRequest("p2p", 3, "p2p");
  Start(request);
  ASSERT_TRUE(WaitUpdates(4));
  const auto calls = CreateSessions();
  ASSERT_EQ(calls.size(), 3u);
  const auto second = nlohmann::json::parse(calls[1].at("reply").get<std::string>());
  EXPECT_EQ(calls[0].at("payload").at("secret"), "");
  EXPECT_EQ(calls[1].at("payload").at("secret"), "");
  EXPECT_EQ(calls[2].at("payload").at("secret"), second.at("secret"));
  EXPECT_EQ(calls[0].at("target"), "/api/p2p");

  appDone_.Close();
  ASSERT_TRUE(taskEnded_.WaitFor(10s));
  EXPECT_TRUE(sink_->Has(log::Level::Info, "Communication terminated"));
}

struct SessionFailure {
  std::string name;
  nlohmann::json rule;
  std::string wantLog;
  std::string wantText;  // empty: not checked
};

void PrintTo(const SessionFailure& c, std::ostream* os) { *os << c.name; }

class SessionFailureTest : public RequestTaskTest,
                           public ::testing::WithParamInterface<SessionFailure> {};

TEST_P(SessionFailureTest, AFailedSecondCreateSessionEndsTheTask) {
  const auto& c = GetParam();
  StartWithClient({{"failures", {c.rule}}});
  auto request = MakeRequest("wdc", 3, "wdc");
  Start(request);
  ASSERT_TRUE(taskEnded_.WaitFor(15s));
  EXPECT_EQ(Statuses(request), (std::vector<ItemStatus>{ItemStatus::WAITING_VALIDATION,
                                                        ItemStatus::ERROR,
                                                        ItemStatus::WAITING_SECRET}));
  EXPECT_TRUE(sink_->Has(log::Level::Error, c.wantLog));
  const auto updates = Updates();
  ASSERT_FALSE(updates.empty());
  const auto& last = updates.back().values;
  ASSERT_EQ(last.size(), 5u);
  EXPECT_EQ(last[4], "obj-1");
  if (!c.wantText.empty()) {
    EXPECT_EQ(last[3], c.wantText);
  }
  EXPECT_TRUE(active_.Contains("req-1"));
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
  const std::vector<Case> cases = {
      {"openVolume", "x", "wdc", "invalid communication data type", "Invalid communication data type"},
      {"openVolume", nlohmann::json::object(), "wdc", "objId not found or not a string",
       "objId not found or not a string"},
      {"openVolume", {{"objId", 7}}, "wdc", "objId not found or not a string",
       "objId not found or not a string"},
      {"openVolume", {{"objId", "obj-0"}}, "p2p", "invalid body type for WDC", "Invalid body type for WDC"},
      {"askCredential", nlohmann::json::object(), "wdc",
       "credential operations are not available in this build", "Credential operation not available"},
  };
  for (const auto& c : cases) {
    taskEnded_ = Done();
    sink_ = std::make_shared<CaptureSink>();
    { std::lock_guard lock(mu_); events_.clear(); }
    // A request of another kind skips the session phase and waits at once.
    auto request = MakeRequest("other", 2, c.bodyKind);
    Start(request);
    ASSERT_TRUE(Send(request, c.op, c.data)) << c.wantText;
    ASSERT_TRUE(taskEnded_.WaitFor(10s)) << c.wantText;
    EXPECT_EQ(Statuses(request), std::vector<ItemStatus>(2, ItemStatus::ERROR)) << c.wantText;
    const auto updates = Updates();
    ASSERT_EQ(updates.size(), 1u) << c.wantText;
    EXPECT_EQ(updates[0].values[3], c.wantText);
    EXPECT_EQ(updates[0].values[4], "");
    EXPECT_TRUE(sink_->Has(log::Level::Error, c.wantLog)) << c.wantLog;
  }
}

}  // namespace
}  // namespace caldrix::testing
