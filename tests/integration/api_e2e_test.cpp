/*
 * Runs the headless client as a child process with its own temporary directories, an API port and
 * a compatibility address that refuses connections. A bulk call on its loopback API must then show
 * up in the events file as a new-request event, along with a version-check failure dialog. SIGTERM
 * must end the child with exit status 0 and a logged server shutdown.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/http_client.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(ApiEndToEnd, BulkCallBecomesANewRequestInTheWindow) {
  const std::string tmp = MakeTempDir();
  const std::string events = tmp + "/events.jsonl";
  // The port is chosen before the spawn and handed to the child through CALDRIX_API_ADDR.
  const int port = FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless", "--events=" + events},
                           {{"TMPDIR", tmp},
                            {"XDG_CONFIG_HOME", tmp + "/config"},
                            {"XDG_RUNTIME_DIR", OwnRuntimeDir(tmp)},
                            {"CALDRIX_API_ADDR", "127.0.0.1:" + std::to_string(port)},
                            {"CALDRIX_COMPAT_URL", "https://127.0.0.1:1"}},
                           tmp + "/stdout.txt");
  ASSERT_GT(child.pid, 0);

  HttpReply reply;
  // The POST is retried until any reply arrives, because the child may not be listening yet; on a
  // time-out the child's stdout is printed.
  ASSERT_TRUE(WaitUntil(
      [&] {
        reply = HttpCall("POST", base + "/wdc", {"x-csa-version: 5.1"},
                         // The request task calls the portal: loopback addresses
                         // that refuse, so nothing leaves the machine.
                         R"({"resources":[{"originUrl":"https://127.0.0.1:1","objId":"e2e",)"
                         R"("nodeId":"n1","url":"https://127.0.0.1:1/share"}]})");
        // An empty error means only that the call got through; the status is checked separately.
        return reply.error.empty();
      },
      20s))
      << ReadFile(tmp + "/stdout.txt");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string uuid = json::parse(reply.body)["e2e"]["uuid"];

  json newRequest;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Each poll rereads the whole file, and the last new-request line wins.
        for (const auto& l : ReadJsonLines(events)) {
          if (l.value("event", "") == "new-request") newRequest = l;
        }
        return !newRequest.is_null();
      },
      20s));
  // The three values are checked as the call kind, the uuid returned by the POST, and the items
  // whose bodies carry the objId sent.
  ASSERT_EQ(newRequest["values"].size(), 3u);
  EXPECT_EQ(newRequest["values"][0], "wdc");
  EXPECT_EQ(newRequest["values"][1], uuid);
  EXPECT_EQ(newRequest["values"][2][0]["body"]["objId"], "e2e");

  // The lookup could not be made: the window was told and raised.
  bool fallbackDialog = false;
  for (const auto& l : ReadJsonLines(events)) {
    if (l.value("event", "") == "dialog" && l["values"][0]["title"] == "Version Check Failed") {
      fallbackDialog = true;
    }
  }
  EXPECT_TRUE(fallbackDialog);

  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(WaitExit(child.pid, 20s), std::optional<int>(0));
  EXPECT_NE(ReadFile(tmp + "/stdout.txt").find("HTTP server shut down successfully"),
            std::string::npos);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace caldrix::testing
