#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "process.hpp"
#include "support/http_client.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<nlohmann::ordered_json> JsonLines(const std::string& path) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  }
  return out;
}

bool HasMsg(const std::vector<nlohmann::ordered_json>& lines, const std::string& msg) {
  for (const auto& l : lines) {
    if (l.value("msg", "") == msg) return true;
  }
  return false;
}

// The one log file the client should have made under $TMPDIR.
std::string FindLogFile(const std::string& tmp) {
  const fs::path root = fs::path(tmp) / "CaldrixClient";
  if (!fs::exists(root)) return "";
  for (const auto& day : fs::directory_iterator(root)) {
    for (const auto& f : fs::directory_iterator(day)) return f.path().string();
  }
  return "";
}

class LifecycleTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(tmp_); }
  std::string tmp_ = MakeTempDir();
};

TEST_F(LifecycleTest, HeadlessStartLogsAndStopsCleanlyOnSigterm) {
  const std::string out = tmp_ + "/stdout.txt";
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless", "--events=" + tmp_ + "/events.jsonl"},
                           {{"TMPDIR", tmp_}, {"XDG_CONFIG_HOME", tmp_ + "/config"}}, out);
  ASSERT_GT(child.pid, 0);
  std::string logPath;
  ASSERT_TRUE(WaitUntil(
      [&] {
        logPath = FindLogFile(tmp_);
        return !logPath.empty() && HasMsg(JsonLines(logPath), "Starting Caldrix Client");
      },
      20s))
      << ReadFile(out);

  // Folder DD-MM-YYYY and file cxclient_YYYYMMDD.log name the same day.
  const fs::path p(logPath);
  const std::string day = p.parent_path().filename().string();
  ASSERT_EQ(day.size(), 10u);
  EXPECT_EQ(p.filename().string(),
            "cxclient_" + day.substr(6, 4) + day.substr(3, 2) + day.substr(0, 2) + ".log");
  EXPECT_EQ(p.parent_path().parent_path().filename(), "CaldrixClient");

  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  const auto status = WaitExit(child.pid, 20s);
  ASSERT_TRUE(status.has_value()) << "client did not stop";
  EXPECT_EQ(*status, 0);

  const auto lines = JsonLines(logPath);
  for (const auto& l : lines) {
    auto it = l.begin();
    ASSERT_EQ(it.key(), "time");
    ASSERT_EQ((++it).key(), "level");
    ASSERT_EQ((++it).key(), "msg");
  }
  for (const char* msg :
       {"mTLS client certificates not found: copy client.crt and client.key into the config dir "
        "to enable mTLS",
        "Starting HTTP client without mTLS", "App shutdown...", "Periodic worker terminated",
        "All workers terminated.", "HTTP client closed.", "Shutdown complete."}) {
    EXPECT_TRUE(HasMsg(lines, msg)) << msg;
  }
  EXPECT_EQ(lines.back()["msg"], "Shutdown complete.");
  // The same records reach stdout as key=value text.
  const std::string text = ReadFile(out);
  EXPECT_NE(text.find("level=INFO msg=\"Starting Caldrix Client\""), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"Shutdown complete.\""), std::string::npos);
}

TEST_F(LifecycleTest, SigintStopsToo) {
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless"}, {{"TMPDIR", tmp_}},
                           tmp_ + "/stdout.txt");
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return !FindLogFile(tmp_).empty(); }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return HasMsg(JsonLines(FindLogFile(tmp_)), "Starting Caldrix Client"); }, 20s));
  ::kill(child.pid, SIGINT);
  EXPECT_EQ(WaitExit(child.pid, 20s), std::optional<int>(0));
  EXPECT_TRUE(HasMsg(JsonLines(FindLogFile(tmp_)), "Shutdown complete."));
}

TEST_F(LifecycleTest, AnUnusableClientCertificateEndsStartUpButNotTheProcess) {
  const fs::path certDir = fs::path(tmp_) / "config" / "CaldrixClient";
  fs::create_directories(certDir);
  std::ofstream(certDir / "client.crt") << "not a certificate";
  std::ofstream(certDir / "client.key") << "not a key";
  const int port = FreePort();
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless"},
                           {{"TMPDIR", tmp_},
                            {"XDG_CONFIG_HOME", tmp_ + "/config"},
                            {"CALDRIX_API_ADDR", "127.0.0.1:" + std::to_string(port)}},
                           tmp_ + "/stdout.txt");
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WaitUntil([&] {
    const auto log = FindLogFile(tmp_);
    return !log.empty() && HasMsg(JsonLines(log), "On starting http client");
  }, 20s)) << ReadFile(tmp_ + "/stdout.txt");
  // A client that could not start takes no calls: its API is closed.
  EXPECT_TRUE(WaitUntil([&] { return !PortAnswers(port); }, 10s));
  ::usleep(200000);
  EXPECT_FALSE(PortAnswers(port)) << "the API listens after a failed start-up";
  const auto lines = JsonLines(FindLogFile(tmp_));
  EXPECT_TRUE(HasMsg(lines, "mTLS client certificates found"));
  EXPECT_TRUE(HasMsg(lines, "Failed to load client certificate"));
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(WaitExit(child.pid, 20s), std::optional<int>(0));
  const auto after = JsonLines(FindLogFile(tmp_));
  EXPECT_FALSE(HasMsg(after, "Periodic worker terminated")) << "workers started after a failed init";
  EXPECT_FALSE(HasMsg(after, "HTTP client closed."));
  EXPECT_TRUE(HasMsg(after, "Shutdown complete."));
}

TEST_F(LifecycleTest, UnusableLogFolderIsFatal) {
  // TMPDIR names a file, so the log folder cannot be made below it.
  const std::string blocker = tmp_ + "/not-a-dir";
  std::ofstream(blocker) << "x";
  const std::string out = tmp_ + "/stdout.txt";
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless"}, {{"TMPDIR", blocker}}, out);
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(WaitExit(child.pid, 20s), std::optional<int>(1));
  EXPECT_EQ(ReadFile(out).rfind("Error creating log directory: ", 0), 0u) << ReadFile(out);
}

// The log folder on a disk that fills up at start-up: the client goes on,
// answers its API, says so once on standard output (not once per record)
// and stops cleanly.
TEST_F(LifecycleTest, AFullLogDiskIsToldOnceAndTheClientKeepsWorking) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "a private tmpfs needs root and unshare";
  }
  const std::string logs = tmp_ + "/logs";
  fs::create_directories(logs);
  const std::string out = tmp_ + "/stdout.txt";
  const int port = FreePort();
  // One page of tmpfs in a mount namespace of the client's own.
  const auto child = Spawn(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs -o size=4k,mode=0700 caldrix-full \"$0\" && exec \"$@\"", logs,
       CALDRIX_CLIENT_BIN, "--headless"},
      {{"TMPDIR", logs},
       {"XDG_CONFIG_HOME", tmp_ + "/config"},
       {"CALDRIX_API_ADDR", "127.0.0.1:" + std::to_string(port)},
       {"CALDRIX_COMPAT_URL", "https://127.0.0.1:1"}},
      out);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return PortAnswers(port); }, 30s)) << ReadFile(out);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/wdc/status";
  for (int i = 0; i < 20; ++i) {
    const auto r = HttpCall("POST", url, {"x-csa-version: 5.1." + std::to_string(i)}, "[]");
    ASSERT_EQ(r.status, 200) << r.error << r.body;
  }
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(WaitExit(child.pid, 20s), std::optional<int>(0));

  const std::string text = ReadFile(out);
  const std::string notice = "msg=\"Log file cannot be written; records go to standard output only\"";
  const auto first = text.find(notice);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(notice, first + 1), std::string::npos) << "told more than once";
  EXPECT_NE(text.find("No space left on device", first), std::string::npos);
  // Records went on after the notice, to the end of the run.
  EXPECT_GT(std::count(text.begin() + static_cast<std::ptrdiff_t>(first), text.end(), '\n'), 10);
  EXPECT_NE(text.find("msg=\"Shutdown complete.\"", first), std::string::npos);
}

TEST_F(LifecycleTest, AgentPrintsVersion) {
  const std::string out = tmp_ + "/agent.txt";
  const auto child = Spawn({CALDRIX_AGENT_BIN, "version"}, {}, out);
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(WaitExit(child.pid, 10s), std::optional<int>(0));
  EXPECT_EQ(ReadFile(out), "caldrix-agent 3.0.2 (protocol 1)\n");
}

}  // namespace
}  // namespace caldrix::testing
