/*
 * Gives API tests a fixture that runs the loopback API server against a TLS test server standing
 * in for the compatibility service. A test builds a ServerConfig with Config, then calls Start,
 * which installs callbacks that record removals and version-gate outcomes under mu_ and runs the
 * server on the request queue; Post and Accept then send JSON to it. ActiveView and OwnerView read
 * the same Registry by request UUID and by objId, and TearDown dismantles everything in a set
 * order.
 */
#pragma once

// The loopback API server on a free port with a real HTTPS compatibility
// service; shared by the API's test programs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/runner.hpp"
#include "api/server.hpp"
#include "requests/registry.hpp"
#include "support/http_client.hpp"
#include "support/tls_test_server.hpp"

namespace caldrix::api {

namespace fs = std::filesystem;
using caldrix::testing::HttpCall;
using caldrix::testing::HttpReply;
using nlohmann::json;
using namespace std::chrono_literals;

// The eight routes of both the p2p and the wdc family.
inline const char* const kRoutes[] = {"/p2p",        "/p2p/b2cCommunication", "/p2p/status",
                               "/p2p/disconnect", "/wdc", "/wdc/b2cCommunication",
                               "/wdc/status", "/wdc/unmount"};
// Sent with every Post, so each request carries this version header.
inline const std::string kVersionHeader = "x-csa-version: 5.1.0";

inline std::string WdcItem(const std::string& objId) {
  return json{{"originUrl", "https://portal.test"}, {"objId", objId}, {"nodeId", "n-" + objId},
              {"url", "https://files.test/" + objId}, {"drivePath", ""}}
      .dump();
}

// Joins already serialised items without re-encoding: Bulk({a, b}) gives {"resources":[a,b]}, and
// an empty list gives {"resources":[]}.
inline std::string Bulk(const std::vector<std::string>& items) {
  std::string s = R"({"resources":[)";
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
  return s + "]}";
}

// The registry as the tests look at it: requests by UUID, owners by objId.
struct ActiveView {
  requests::Registry& registry;
  std::optional<requests::RequestPtr> Load(const std::string& uuid) const {
    // Wraps the found pointer only when it tests true, so a missing UUID gives nullopt rather than
    // an optional holding null.
    if (auto r = registry.Find(uuid)) return r;
    return std::nullopt;
  }
  bool Contains(const std::string& uuid) const { return registry.Find(uuid) != nullptr; }
  std::size_t Size() const { return registry.Size(); }
  std::vector<records::Browser2ClientData> Items(const std::string& uuid) const {
    return registry.Items(uuid);
  }
};
struct OwnerView {
  requests::Registry& registry;
  std::optional<std::string> Load(const std::string& objId) const { return registry.Owner(objId); }
  bool Contains(const std::string& objId) const { return registry.Owner(objId).has_value(); }
  // Counts objIds that have an owner, not requests.
  std::size_t Size() const { return registry.OwnedObjIds(); }
};

struct GateCall {
  std::string kind;  // "fallback" or "refused"
  std::string version, min, max, error;
};

class ApiServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One folder per test program, named by pid and shared by every test of the suite; the PKI
    // made there is reused by each SetUp.
    dir_ = fs::temp_directory_path() / ("caldrix-api-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    pki_ = caldrix::testing::MakeTestPki(dir_.string());
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    compat_ = std::make_unique<caldrix::testing::TlsTestServer>(pki_);
    // A fresh compatibility server per test; its default answer gives a 3.0.0 to 3.0.9 range,
    // which contains Config's default appVersion 3.0.2.
    compat_->Reply(200, R"({"files":[],"min":"3.0.0","max":"3.0.9"})");
    runner_ = std::make_unique<IoRunner>(2);
    // The queue runs on the runner's executor, which is why TearDown resets it before the runner.
    queue_ = std::make_unique<records::RequestQueue>(runner_->Context().get_executor(),
                                                    records::kRequestQueueCapacity);
  }

  void TearDown() override {
    if (server_) {
      // The server, if a test started one, must shut down within five seconds before anything it
      // uses is torn down.
      EXPECT_TRUE(server_->Shutdown(5s).has_value());
    }
    server_.reset();
    // Closes each registered request's StopChan before the runner is shut down.
    for (const auto& r : registry_.All()) r->StopChan.Close();
    runner_->Shutdown(2000ms);
    queue_.reset();
    (void)registry_.Clear();
    runner_.reset();
  }

  ServerConfig Config(const std::string& appVersion = "3.0.2") {
    ServerConfig c;
    // Port 0 lets the system pick a free port; Url reads the real one from Port after Run.
    c.addr = "127.0.0.1:0";
    c.appVersion = appVersion;
    c.compat.baseUrl = compat_->BaseUrl();
    c.compat.caFile = pki_.caFile;
    c.compat.timeout = 3s;
    c.appDone = appDone_;
    return c;
  }

  void Start(ServerConfig config, bool withRemoval = true) {
    server_ = std::make_unique<Server>(runner_->Context(), std::move(config), registry_);
    // With withRemoval false RemoveRequestFunc stays unset and removals_ records nothing.
    if (withRemoval) {
      server_->RemoveRequestFunc = [this](const std::string& uuid, const std::string& objId) {
        std::lock_guard lock(mu_);
        removals_.emplace_back(uuid, objId);
      };
    }
    // Callbacks append under mu_, so the test thread reads them through Gate, which returns a copy
    // taken under the same lock.
    server_->OnVersionCheckFallback = [this](const std::string& v, const Error& e) {
      std::lock_guard lock(mu_);
      gate_.push_back({"fallback", v, "", "", e.Text()});
    };
    server_->OnVersionCheckNotCompatible = [this](const std::string& v, const std::string& min,
                                                  const std::string& max, const Error& e) {
      std::lock_guard lock(mu_);
      gate_.push_back({"refused", v, min, max, e.Text()});
    };
    // A failed ASSERT here returns only from Start, not from the calling test.
    ASSERT_TRUE(server_->Run(*queue_).has_value());
    ASSERT_NE(server_->Port(), 0);
  }

  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

  HttpReply Post(const std::string& path, const std::string& body,
                 const std::string& method = "POST") {
    return HttpCall(method, Url(path), {kVersionHeader, "Content-Type: application/json"}, body);
  }

  std::vector<GateCall> Gate() {
    std::lock_guard lock(mu_);
    return gate_;
  }

  // Accepts one wdc request for `objIds` and returns its UUID.
  std::string Accept(const std::vector<std::string>& objIds) {
    std::vector<std::string> items;
    for (const auto& o : objIds) items.push_back(WdcItem(o));
    const auto r = Post("/wdc", Bulk(items));
    EXPECT_EQ(r.status, 200) << r.body;
    // Expects the reply to be an object keyed by objId; only the first objId's uuid is returned,
    // so objIds must not be empty.
    return json::parse(r.body)[objIds.front()]["uuid"].get<std::string>();
  }

  static inline fs::path dir_;
  static inline caldrix::testing::TestPki pki_;
  std::unique_ptr<caldrix::testing::TlsTestServer> compat_;
  std::unique_ptr<IoRunner> runner_;
  std::unique_ptr<records::RequestQueue> queue_;
  requests::Registry registry_;
  // Declared after registry_, so both views bind to an already constructed registry; server_,
  // declared later, is destroyed before registry_.
  ActiveView active_{registry_};
  OwnerView objIds_{registry_};
  Done appDone_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<GateCall> gate_;
  std::vector<std::pair<std::string, std::string>> removals_;
};

}  // namespace caldrix::api
