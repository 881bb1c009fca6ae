#pragma once

// The built client as a user runs it (headless, with its events file) and
// the portal simulator; the test plays the portal's page.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/portal_sim_process.hpp"
#include "support/process.hpp"
#include "support/approved_portals.hpp"
#include "support/http_client.hpp"

namespace caldrix::testing {

inline constexpr int kConnected = 100;
inline constexpr int kError = 99;
inline constexpr int kUnknown = -1;

// How the client is started: which build, as whom, with what extra settings.
struct ClientLaunch {
  std::string bin = CALDRIX_CLIENT_BIN;
  // Put before the program (e.g. a command that changes the user).
  std::vector<std::string> prefix;
  std::map<std::string, std::string> env;
  // When set, the client's folders belong to this user.
  std::optional<uid_t> uid;
  // The test plays the window's page through the client's standard input
  // (PageCall).
  bool pageInput = false;
};

class ClientRoad : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void TearDown() override {
    StopClient();
    sim_.reset();
    std::filesystem::remove_all(tmp_);
  }

  void StartSim(json config) {
    sim_ = PortalSimProcess::Start(std::move(config), tmp_ + "/sim");
    ASSERT_TRUE(sim_) << ReadFile(tmp_ + "/sim/sim-output.txt");
  }

  // `caFile`: what the client trusts besides the system store (none when empty).
  void StartClient(const std::string& caFile, ClientLaunch launch = {}) {
    using namespace std::chrono_literals;
    const int port = FreePort();
    api_ = "http://127.0.0.1:" + std::to_string(port);
    std::map<std::string, std::string> env = {{"HOME", home_},
                                              {"TMPDIR", home_},
                                              {"XDG_CONFIG_HOME", home_ + "/config"},
                                              {"XDG_CACHE_HOME", home_ + "/cache"},
                                              {"XDG_RUNTIME_DIR", run_},
                                              {"CALDRIX_DRIVES_DIR", drives_},
                                              {"CALDRIX_API_ADDR", "127.0.0.1:" + std::to_string(port)},
                                              {"CALDRIX_COMPAT_URL", sim_->compatibilityUrl}};
    if (!caFile.empty()) {
      // A copy inside the client's own folder, readable whoever it runs as.
      const std::string ca = home_ + "/trusted-ca.pem";
      std::filesystem::copy_file(caFile, ca, std::filesystem::copy_options::overwrite_existing);
      env["SSL_CERT_FILE"] = ca;
    }
    // The simulator is an approved portal, in a copy the client's user owns.
    env[kApprovedPortalsVar] = WriteApprovedPortals(home_ + "/approved-portals", {sim_->url});
    for (auto& [k, v] : launch.env) env[k] = v;
    if (launch.uid) {
      // Only the path down to the client's folder opens to that user.
      ::chmod(tmp_.c_str(), 0711);
      for (const auto& e : std::filesystem::recursive_directory_iterator(home_)) {
        EXPECT_EQ(::lchown(e.path().c_str(), *launch.uid, *launch.uid), 0) << e.path();
      }
      EXPECT_EQ(::chown(home_.c_str(), *launch.uid, *launch.uid), 0);
    }
    std::vector<std::string> argv = launch.prefix;
    argv.insert(argv.end(), {launch.bin, "--headless", "--events=" + events_});
    if (launch.pageInput) argv.push_back("--page-input=-");
    client_ = Spawn(argv, env, out_, launch.pageInput);
    ASSERT_GT(client_.pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return HttpCall("OPTIONS", api_ + "/wdc").error.empty(); }, 20s))
        << ReadFile(out_);
  }

  void StopClient() {
    using namespace std::chrono_literals;
    if (client_.pid <= 0) return;
    ::kill(client_.pid, SIGTERM);
    EXPECT_EQ(WaitExit(client_.pid, 30s), std::optional<int>(0)) << ReadFile(out_);
    client_.pid = -1;
    if (client_.stdinFd >= 0) ::close(client_.stdinFd);
    client_.stdinFd = -1;
  }

  // Sends a page message (launch.pageInput).
  void ToPage(const json& message) {
    const std::string line = message.dump() + "\n";
    EXPECT_EQ(::write(client_.stdinFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void PageEvent(const std::string& name) {
    ToPage({{"kind", "event"}, {"name", name}, {"values", json::array()}});
  }
  // Calls a bound method as the page does; its answer, or null when none
  // came within 20 s.
  json PageCall(const std::string& method, const json& args) {
    using namespace std::chrono_literals;
    const int id = ++lastPageCall_;
    ToPage({{"kind", "call"}, {"id", id}, {"method", method}, {"args", args}});
    json answer;
    WaitUntil(
        [&] {
          for (const auto& e : ReadJsonLines(events_)) {
            if (e.contains("result") && e["result"] == id) answer = e;
          }
          return !answer.is_null();
        },
        20s);
    return answer;
  }
  // The values of every event `name` so far.
  std::vector<json> EventValues(const std::string& name) {
    std::vector<json> out;
    for (const auto& e : ReadJsonLines(events_)) {
      if (e.value("event", "") == name) out.push_back(e["values"]);
    }
    return out;
  }

  HttpReply Api(const std::string& route, const json& body) {
    std::vector<std::string> headers{"x-csa-version: 5.1", "Content-Type: application/json"};
    if (!pageOrigin_.empty()) headers.push_back("Origin: " + pageOrigin_);
    return HttpCall("POST", api_ + route, headers, body.dump());
  }

  // A bulk call; the request's UUID.
  std::string Bulk(const std::string& kind, const json& resources) {
    const auto reply = Api("/" + kind, {{"resources", resources}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto j = json::parse(reply.body, nullptr, false);
    const std::string objId = resources[0]["objId"];
    if (!j.is_object() || !j.contains(objId) || !j[objId].contains("uuid")) return "";
    return j[objId]["uuid"];
  }

  // The items of the newest "update-request" of request `uuid`.
  json Items(const std::string& uuid) {
    json items = json::array();
    for (const auto& e : ReadJsonLines(events_)) {
      if (e.value("event", "") == "update-request" && e["values"][1] == uuid) items = e["values"][2];
    }
    return items;
  }
  json Body(const std::string& uuid, const std::string& objId) {
    for (const auto& item : Items(uuid)) {
      if (item["body"].value("objId", "") == objId) return item["body"];
    }
    return json::object();
  }
  std::string LastUpdateText(const std::string& uuid) {
    std::string text;
    for (const auto& e : ReadJsonLines(events_)) {
      if (e.value("event", "") == "update-request" && e["values"][1] == uuid) text = e["values"][3];
    }
    return text;
  }

  // Every item holds its secret: the page may send its message.
  void WaitSecrets(const std::string& uuid, std::size_t n) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto items = Items(uuid);
          std::size_t granted = 0;
          for (const auto& item : items) granted += !item.value("secret", "").empty();
          return granted == n;
        },
        20s))
        << ReadFile(out_);
  }

  void Message(const std::string& kind, const std::string& uuid, const std::string& op) {
    const auto reply = Api("/" + kind + "/b2cCommunication",
                           {{"uuid", uuid}, {"operation", op}, {"data", json::object()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  json Status(const std::string& kind, const std::string& objId) {
    const auto reply = Api("/" + kind + "/status", json::array({objId}));
    const auto j = json::parse(reply.body, nullptr, false);
    return j.is_object() && j.contains(objId) ? j[objId] : json::object();
  }
  bool WaitStatus(const std::string& kind, const std::string& objId, int status,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return WaitUntil([&] { return Status(kind, objId).value("status", -2) == status; }, timeout);
  }

  HttpReply Remove(const std::string& kind, const std::string& uuid, const std::string& objId) {
    return Api(kind == "wdc" ? "/wdc/unmount" : "/p2p/disconnect", {{"uuid", uuid}, {"objId", objId}});
  }

  json Resource(const std::string& objId, const std::string& url, json extra = json::object()) {
    json r = {{"originUrl", sim_->url}, {"objId", objId}, {"nodeId", "node-" + objId}, {"url", url}};
    r.update(extra);
    return r;
  }

  std::string tmp_ = MakeTempDir();
  // Everything the client writes: its settings, caches, logs and events.
  std::string home_ = MakeFolder(tmp_ + "/user");
  std::string drives_ = home_ + "/drives";
  // Its own single-instance folder: clients of tests that run at once must
  // not meet there.
  std::string run_ = MakeFolder(home_ + "/run");
  std::string events_ = home_ + "/events.jsonl";
  std::string out_ = tmp_ + "/client-output.txt";
  std::string api_;
  // The Origin the page's calls carry, as a browser sends it; none when empty.
  std::string pageOrigin_;
  std::unique_ptr<PortalSimProcess> sim_;
  ChildProcess client_;
  int lastPageCall_ = 0;

 private:
  static std::string MakeFolder(const std::string& path) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return path;
  }
};

}  // namespace caldrix::testing
