/*
 * Checks that killing a test program outright also ends every process its fixtures started, and
 * the processes those started in turn. The outer test reruns this same program with only
 * FixtureHolder selected and passes a temp folder through kHoldVar. The holder starts the
 * simulator, rclone, the client binary if built and smbd if available, then publishes how many it
 * started. The outer test finds every process whose environment contains the folder, kills the
 * holder and expects them all to end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/command.hpp"
#include "support/portal_sim_process.hpp"
#include "support/process.hpp"
#include "support/proc_scan.hpp"
#include "support/smb_server.hpp"

// A test program killed outright (as ctest does on a time-out) takes every
// process its fixtures started with it, and the processes those started.
namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set only by the outer test, to the folder the holder works in.
constexpr const char* kHoldVar = "CALDRIX_TEST_HOLD_FIXTURES";

// Run only as the child of the test below: starts the fixtures, says so and
// waits to be killed.
TEST(FixtureHolder, StartsFixturesAndWaits) {
  const char* dir = std::getenv(kHoldVar);
  // Skipped in normal runs, so the holder never blocks a plain run of the suite.
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "only run by FixturesEndWithTheTest";
  const std::string root = dir;
  std::vector<std::string> started;

  auto sim = PortalSimProcess::Start(nlohmann::json::object(), root + "/sim");
  ASSERT_TRUE(sim) << ReadFile(root + "/sim/sim-output.txt");
  started.push_back("simulator");

  const int davPort = FreePort();
  fs::create_directories(root + "/dav");
  // An empty --config keeps rclone from reading any config file found on the machine.
  const auto dav = Spawn({process::lookPath("rclone"), "serve", "webdav", root + "/dav", "--addr",
                          "127.0.0.1:" + std::to_string(davPort), "--config", ""},
                         {}, root + "/dav.log");
  ASSERT_GT(dav.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return PortAnswers(davPort); }, 20s)) << ReadFile(root + "/dav.log");
  started.push_back("rclone");

  if (fs::exists(CALDRIX_CLIENT_BIN)) {
    fs::create_directories(root + "/run");
    // Owner-only access for the runtime folder.
    fs::permissions(root + "/run", fs::perms::owner_all);
    // Every path the client writes under is inside root, so it is found by the environment scan
    // and removed with the folder.
    const auto client = Spawn({CALDRIX_CLIENT_BIN, "--headless"},
                              {{"TMPDIR", root}, {"XDG_CONFIG_HOME", root + "/config"},
                               {"XDG_RUNTIME_DIR", root + "/run"}, {"CALDRIX_API_ADDR", "127.0.0.1:0"}},
                              root + "/client.txt");
    ASSERT_GT(client.pid, 0);
    started.push_back("client");
  }

  std::unique_ptr<SmbServer> smb;
  if (SmbUnavailableReason().empty()) {
    auto s = SmbServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    smb = std::move(*s);
    started.push_back("smbd");
  }

  std::ofstream(root + "/ready.tmp") << started.size();
  // Written to a temp name and then renamed, so the outer test never reads a partial count.
  fs::rename(root + "/ready.tmp", root + "/ready");
  // Waits to be killed; the outer test ends it long before this sleep is over.
  std::this_thread::sleep_for(600s);
}

TEST(FixturesEndWithTheTest, KillingTheTestProgramEndsWhatItsFixturesStarted) {
  if (process::lookPath("rclone").empty()) GTEST_SKIP() << "rclone is missing";
  const std::string root = MakeTempDir();
  // Every process below carries the folder in its environment.
  const auto holder = Spawn({"/proc/self/exe", "--gtest_filter=FixtureHolder.*"}, {{kHoldVar, root}},
                            root + "/holder.txt");
  ASSERT_GT(holder.pid, 0);
  const bool ready = WaitUntil(
      [&] { return fs::exists(root + "/ready") || !ProcessRunning(holder.pid); }, 90s);
  ASSERT_TRUE(ready && fs::exists(root + "/ready")) << ReadFile(root + "/holder.txt");
  const auto before = ProcessesWithEnvironment(root);
  const int fixtures = std::stoi(ReadFile(root + "/ready"));
  // The holder, its fixtures, and what they started themselves.
  EXPECT_GE(before.size(), static_cast<std::size_t>(fixtures) + 1);

  ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
  // Expects the exit code to be reported as 128 plus the signal number.
  EXPECT_EQ(WaitExit(holder.pid, 10s), 128 + SIGKILL);
  const bool gone = WaitUntil([&] { return ProcessesWithEnvironment(root).empty(); }, 20s);
  const auto left = ProcessesWithEnvironment(root);
  std::string names;
  for (const pid_t p : left) names += ReadFile("/proc/" + std::to_string(p) + "/comm");
  EXPECT_TRUE(gone) << "still running: " << names;
  // Kills whatever is left, so a failure does not leave processes running after the test.
  KillAll(left);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace caldrix::testing
