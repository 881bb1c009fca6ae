/*
 * End-to-end test of the client binary in headless mode. The simulator runs as a separate process
 * and the client listens on a loopback API. A bulk POST to /wdc should lead, through the event
 * file, to one new request, one worker message and one secret per item. The /wdc/status route then
 * reports each item's state, and the simulator's log shows the chained bulk calls with the
 * inventory headers. SIGTERM should end the client with exit code 0 and its shutdown log lines.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/portal_sim_process.hpp"
#include "support/process.hpp"
#include "support/approved_portals.hpp"
#include "support/http_client.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The client as the portal's page meets it: a bulk call to the running
// program, secrets from the portal simulator, state through the status route.
TEST(PortalEndToEnd, ABulkCallEndsWithEveryItemWaitingForValidation) {
  const std::string tmp = MakeTempDir();
  auto sim = PortalSimProcess::Start({{"masterIndex", 0}}, tmp + "/sim");
  ASSERT_TRUE(sim);
  const std::string events = tmp + "/events.jsonl";
  const int port = FreePort();
  const std::string out = tmp + "/stdout.txt";
  // The child gets a private config tree, runtime dir and temp dir, trusts the simulator's CA,
  // approves the simulator as a portal and binds its API to the chosen free port.
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless", "--events=" + events},
                           {{"TMPDIR", tmp},
                            {"XDG_CONFIG_HOME", tmp + "/config"},
                            {"XDG_RUNTIME_DIR", OwnRuntimeDir(tmp)},
                            {"SSL_CERT_FILE", sim->caFile},
                            {kApprovedPortalsVar, sim->approvedPortalsFile},
                            {"CALDRIX_API_ADDR", "127.0.0.1:" + std::to_string(port)},
                            {"CALDRIX_COMPAT_URL", "https://127.0.0.1:1"}},
                           out);
  ASSERT_GT(child.pid, 0);

  const std::string api = "http://127.0.0.1:" + std::to_string(port);
  HttpReply reply;
  json resources = json::array();
  // Three items, each pointing at its own path on the simulator's WebDAV share.
  for (const char* id : {"e1", "e2", "e3"}) {
    resources.push_back({{"originUrl", sim->url},
                         {"objId", id},
                         {"nodeId", std::string("n-") + id},
                         {"url", sim->url + "/dav/" + id}});
  }
  // Retried until the API listens.
  ASSERT_TRUE(WaitUntil(
      [&] {
        reply = HttpCall("POST", api + "/wdc", {"x-csa-version: 5.1"},
                         json{{"resources", resources}}.dump());
        return reply.error.empty();
      },
      20s))
      << ReadFile(out);
  ASSERT_EQ(reply.status, 200) << reply.body;

  // Reads the event file afresh on each call. Field 3 of an update event's values holds its
  // message text.
  auto names = [&] {
    std::vector<std::string> seen;
    for (const auto& l : ReadJsonLines(events)) {
      if (l.value("event", "") == "new-request") seen.push_back("new-request");
      if (l.value("event", "") == "update-request") seen.push_back(l["values"][3]);
    }
    return seen;
  };
  ASSERT_TRUE(WaitUntil([&] { return names().size() >= 5; }, 20s)) << ReadFile(out);
  // Order matters: the request is created and picked up by the worker before the three secrets
  // arrive, in item order.
  EXPECT_EQ(names(), (std::vector<std::string>{"new-request", "Request processed by worker",
                                               "Secret received (e1)", "Secret received (e2)",
                                               "Secret received (e3)"}));

  // The body is a JSON array of item ids; the reply maps each id to an object with a numeric
  // status.
  const auto status = HttpCall("POST", api + "/wdc/status", {"x-csa-version: 5.1"},
                               json::array({"e1", "e2", "e3"}).dump());
  ASSERT_EQ(status.status, 200) << status.body;
  const auto states = json::parse(status.body);
  for (const char* id : {"e1", "e2", "e3"}) EXPECT_EQ(states.at(id).at("status"), 2) << id;

  // The portal saw one chained bulk with the inventory headers.
  const auto calls = sim->Calls();
  // Three portal calls for three items. The first opens the bulk, and the second carries the
  // bulkCode from the first reply as its X-Bulk-Key.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(RecordedHeader(calls[0], "X-Bulk-First-Time"), "true");
  EXPECT_EQ(RecordedHeader(calls[1], "X-Bulk-Key"), json::parse(calls[0].at("reply").get<std::string>())["bulkCode"]);
  for (const auto& c : calls) {
    EXPECT_EQ(c.at("status"), 200);
    EXPECT_FALSE(RecordedHeader(c, "x-os-name").empty());
    EXPECT_EQ(RecordedHeader(c, "x-client-version"), "3.0.2");
  }

  ::kill(child.pid, SIGTERM);
  // A clean SIGTERM shutdown exits with code 0, and the log shows both shutdown messages.
  EXPECT_EQ(WaitExit(child.pid, 20s), std::optional<int>(0));
  EXPECT_NE(ReadFile(out).find("msg=\"Communication terminated\""), std::string::npos);
  EXPECT_NE(ReadFile(out).find("msg=\"HTTP client closed.\""), std::string::npos);
  // The simulator is stopped before its directory under tmp is deleted.
  sim.reset();
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace caldrix::testing
