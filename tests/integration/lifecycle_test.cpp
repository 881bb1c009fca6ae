/*
 * Integration tests that start the client binary headless, each run with its own temporary, config
 * and runtime folders, and check its log file, its standard output, its exit status and whether
 * its API port answers. JsonLines and HasMsg read the log as one JSON record per line and search
 * the records by their "msg" field. FindLogFile locates the log under $TMPDIR/CaldrixClient. Most
 * tests build the child's environment with ClientEnv, wait for a log message or a listening port,
 * send a signal, and then read the exit code from WaitExit.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/process.hpp"
#include "support/http_client.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parses each non-empty line as ordered_json, so every record keeps its key order; the first
// test's time, level, msg order check depends on that.
std::vector<nlohmann::ordered_json> JsonLines(const std::string& path) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  }
  return out;
}

// value("msg", "") yields an empty string for a record without "msg", so such a record matches
// only an empty msg.
bool HasMsg(const std::vector<nlohmann::ordered_json>& lines, const std::string& msg) {
  for (const auto& l : lines) {
    if (l.value("msg", "") == msg) return true;
  }
  return false;
}

// The one log file the client should have made under $TMPDIR.
std::string FindLogFile(const std::string& tmp) {
  // Returns "" when the root folder is missing. Otherwise it returns the first file found in
  // directory order, skipping empty day folders, and "" if no day folder holds a file.
  const fs::path root = fs::path(tmp) / "CaldrixClient";
  if (!fs::exists(root)) return "";
  for (const auto& day : fs::directory_iterator(root)) {
    for (const auto& f : fs::directory_iterator(day)) return f.path().string();
  }
  return "";
}

class LifecycleTest : public ::testing::Test {
 protected:
  // Removes the whole per-test tree, which includes the logs, the stdout captures and any FIFOs.
  void TearDown() override { fs::remove_all(tmp_); }

  // The folders of a client of this test alone; `port` 0 lets it pick one.
  std::map<std::string, std::string> ClientEnv(int port = 0) const {
    return {{"TMPDIR", tmp_},
            {"XDG_CONFIG_HOME", tmp_ + "/config"},
            {"XDG_RUNTIME_DIR", run_},
            {"CALDRIX_API_ADDR", "127.0.0.1:" + std::to_string(port)},
            {"CALDRIX_COMPAT_URL", "https://127.0.0.1:1"}};
  }

  // Members are initialised in declaration order, so tmp_ already exists when OwnRuntimeDir(tmp_)
  // runs below; swapping these two lines would pass it an empty string.
  std::string tmp_ = MakeTempDir();
  std::string run_ = OwnRuntimeDir(tmp_);
};

// A uid other than the test's own; root-only tests give it ownership of folders and FIFOs.
constexpr uid_t kOtherUser = 65534;

TEST_F(LifecycleTest, HeadlessStartLogsAndStopsCleanlyOnSigterm) {
  const std::string out = tmp_ + "/stdout.txt";
  const auto child =
      Spawn({CALDRIX_CLIENT_BIN, "--headless", "--events=" + tmp_ + "/events.jsonl"}, ClientEnv(), out);
  ASSERT_GT(child.pid, 0);
  std::string logPath;
  // Polls until a log file exists and holds the start record; on timeout the child's stdout is
  // printed to help diagnose.
  ASSERT_TRUE(WaitUntil(
      [&] {
        logPath = FindLogFile(tmp_);
        return !logPath.empty() && HasMsg(JsonLines(logPath), "Starting Caldrix Client");
      },
      20s))
      << ReadFile(out);

  // Folder DD-MM-YYYY and file cxclient_YYYYMMDD.log name the same day.
  const fs::path p(logPath);
  // The day folder must be exactly 10 characters. substr(6,4), substr(3,2) and substr(0,2) take
  // year, month and day, so folder "dd-mm-yyyy" must hold "cxclient_yyyymmdd.log".
  const std::string day = p.parent_path().filename().string();
  ASSERT_EQ(day.size(), 10u);
  EXPECT_EQ(p.filename().string(),
            "cxclient_" + day.substr(6, 4) + day.substr(3, 2) + day.substr(0, 2) + ".log");
  EXPECT_EQ(p.parent_path().parent_path().filename(), "CaldrixClient");

  // SIGTERM must lead to exit status 0 within 20 s; a timeout leaves status empty.
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  const auto status = WaitExit(child.pid, 20s);
  ASSERT_TRUE(status.has_value()) << "client did not stop";
  EXPECT_EQ(*status, 0);

  const auto lines = JsonLines(logPath);
  // Every record's first three keys must be time, level and msg, in that order.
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
  // Nothing may be logged after the final shutdown record.
  EXPECT_EQ(lines.back()["msg"], "Shutdown complete.");
  // The same records reach stdout as key=value text.
  const std::string text = ReadFile(out);
  EXPECT_NE(text.find("level=INFO msg=\"Starting Caldrix Client\""), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"Shutdown complete.\""), std::string::npos);
}

TEST_F(LifecycleTest, SigintStopsToo) {
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless"}, ClientEnv(), tmp_ + "/stdout.txt");
  ASSERT_GT(child.pid, 0);
  // First waits for the file to appear, then for the start record, because JsonLines("") would
  // have no file to read.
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
  // A fixed port, so the test can later check that nothing listens on it.
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless"}, ClientEnv(port), tmp_ + "/stdout.txt");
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
  // The workers and the HTTP client never started, so their shutdown records must be absent; only
  // the final record is logged.
  EXPECT_FALSE(HasMsg(after, "Periodic worker terminated")) << "workers started after a failed init";
  EXPECT_FALSE(HasMsg(after, "HTTP client closed."));
  EXPECT_TRUE(HasMsg(after, "Shutdown complete."));
}

TEST_F(LifecycleTest, UnusableLogFolderIsFatal) {
  // TMPDIR names a file, so the log folder cannot be made below it.
  const std::string blocker = tmp_ + "/not-a-dir";
  std::ofstream(blocker) << "x";
  const std::string out = tmp_ + "/stdout.txt";
  auto env = ClientEnv();
  env["TMPDIR"] = blocker;
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless"}, env, out);
  ASSERT_GT(child.pid, 0);
  // The client must exit with status 1 on its own, without a signal.
  EXPECT_EQ(WaitExit(child.pid, 20s), std::optional<int>(1));
  // rfind with position 0 matches only at the start, so the error must be the first thing on
  // stdout.
  EXPECT_EQ(ReadFile(out).rfind("Error creating log directory: ", 0), 0u) << ReadFile(out);
}

// The log folder on a disk that fills up at start-up: the client goes on,
// answers its API, says so once on standard output (not once per record)
// and stops cleanly.
TEST_F(LifecycleTest, AFullLogDiskIsToldOnceAndTheClientKeepsWorking) {
  // Skipped unless the test runs as root and unshare exists.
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
      [&] {
        auto env = ClientEnv(port);
        env["TMPDIR"] = logs;
        return env;
      }(),
      out);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return PortAnswers(port); }, 30s)) << ReadFile(out);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/wdc/status";
  // Twenty calls, each with a different version header, make the client log many records after the
  // disk is full; every call must still get 200.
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
  // Searching again from first + 1 finds any second copy of the notice.
  EXPECT_EQ(text.find(notice, first + 1), std::string::npos) << "told more than once";
  EXPECT_NE(text.find("No space left on device", first), std::string::npos);
  // Records went on after the notice, to the end of the run.
  EXPECT_GT(std::count(text.begin() + static_cast<std::ptrdiff_t>(first), text.end(), '\n'), 10);
  EXPECT_NE(text.find("msg=\"Shutdown complete.\"", first), std::string::npos);
}

// A client without its API served nobody while it claimed "HTTP server
// started" (a child had inherited the port, or another program held it).
TEST_F(LifecycleTest, AClientThatCannotListenSaysSoAndEnds) {
  // Binding to loopback port 0 lets the kernel pick a port, and getsockname reads it back. The
  // client is then given that same port while this socket is still listening, so its own listen
  // must fail. SOCK_CLOEXEC keeps the socket from staying open in the spawned child.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string out = tmp_ + "/stdout.txt";
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless"}, ClientEnv(ntohs(addr.sin_port)), out);
  ASSERT_GT(child.pid, 0);
  // The holder socket is closed only after the child has exited, so the port stays taken for the
  // client's whole run.
  EXPECT_EQ(WaitExit(child.pid, 20s), std::optional<int>(1)) << ReadFile(out);
  ::close(holder);
  const std::string text = ReadFile(out);
  EXPECT_NE(text.find("msg=\"Cannot listen for the page's calls; the client ends\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
  EXPECT_EQ(text.find("HTTP server started"), std::string::npos) << text;
}

// Another user who made /tmp/CaldrixClient and /tmp/CaldrixClient-<uid>
// first kept the client from starting. Without TMPDIR the log folder is in
// this user's own state folder. /tmp is a folder of the test's here, in a
// mount namespace of the client's own.
TEST_F(LifecycleTest, FoldersOtherUsersMadeInTmpDoNotStopTheStart) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "a private /tmp needs root and unshare";
  }
  // shared stands in for /tmp inside the child's namespace: sticky and writable by all, like /tmp,
  // with a 0700 runtime folder for the fake home.
  const std::string shared = tmp_ + "/shared";
  fs::create_directories(shared + "/home/run");
  ::chmod(shared.c_str(), 01777);
  ::chmod((shared + "/home/run").c_str(), 0700);
  // Pre-creates both folder names, owned by the other uid, before the client runs.
  for (const std::string& name :
       {std::string("CaldrixClient"), "CaldrixClient-" + std::to_string(::geteuid())}) {
    const std::string dir = shared + "/" + name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
  }
  const int port = FreePort();
  auto env = ClientEnv(port);
  // Every path the client gets lies under /tmp, which the mount below turns into shared.
  env["HOME"] = "/tmp/home";
  env["XDG_CONFIG_HOME"] = "/tmp/home/config";
  env["XDG_RUNTIME_DIR"] = "/tmp/home/run";
  const std::string out = tmp_ + "/stdout.txt";
  // A build tree under /tmp (a clone made there) stays reachable at its
  // path: its top folder is bound into the new /tmp before it covers the old.
  const fs::path bin = CALDRIX_CLIENT_BIN;
  // keep is "/tmp/<first component>" when the binary lies under /tmp, and "" otherwise. For
  // example, /tmp/src/build/client gives rel "src/build/client" and keep "/tmp/src".
  const fs::path rel = bin.lexically_relative("/tmp");
  const std::string keep = !rel.empty() && *rel.begin() != ".." ? "/tmp/" + rel.begin()->string() : "";
  // $0 is shared and $1 is keep. A non-empty keep is bind-mounted into shared at the same relative
  // path. After shift, shared is rbind-mounted onto /tmp, and the client runs with TMPDIR and
  // XDG_STATE_HOME removed.
  const auto child = Spawn(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c",
       "if [ -n \"$1\" ]; then mkdir -p \"$0/${1#/tmp/}\" && mount --bind \"$1\" \"$0/${1#/tmp/}\" || exit 1; fi; "
       "shift; mount --rbind \"$0\" /tmp && exec env -u TMPDIR -u XDG_STATE_HOME \"$@\"",
       shared, keep, CALDRIX_CLIENT_BIN, "--headless"},
      env, out);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return PortAnswers(port); }, 30s)) << ReadFile(out);
  // With HOME set to /tmp/home, the state folder seen from outside the namespace is
  // shared/home/.local/state.
  const std::string state = shared + "/home/.local/state";
  const std::string log = FindLogFile(state);
  ASSERT_FALSE(log.empty()) << ReadFile(out);
  EXPECT_TRUE(HasMsg(JsonLines(log), "Starting Caldrix Client"));
  struct stat st {};
  ASSERT_EQ(::stat((state + "/CaldrixClient").c_str(), &st), 0);
  // The client's own log folder must be private to the running user and owned by them.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(WaitExit(child.pid, 20s), std::optional<int>(0));
}

// A FIFO in place of settings.json, or an --events file that is another
// user's FIFO, hung start-up before the API came up, deaf to SIGTERM.
TEST_F(LifecycleTest, FifosInPlaceOfItsFilesAreRefusedWithoutHanging) {
  const std::string settingsDir = tmp_ + "/config/CaldrixClient";
  fs::create_directories(settingsDir);
  ASSERT_EQ(::mkfifo((settingsDir + "/settings.json").c_str(), 0600), 0);
  const int port = FreePort();
  const std::string out = tmp_ + "/stdout.txt";
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless"}, ClientEnv(port), out);
  ASSERT_GT(child.pid, 0);
  // The API answering proves that reading the FIFO did not block start-up.
  ASSERT_TRUE(WaitUntil([&] { return PortAnswers(port); }, 20s)) << ReadFile(out);
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(WaitExit(child.pid, 20s), std::optional<int>(0));
  // Set when any record has the defaults message and mentions "not a regular file" anywhere in its
  // serialised form.
  bool warned = false;
  for (const auto& l : JsonLines(FindLogFile(tmp_))) {
    warned = warned || (l.value("msg", "") == "settings: read failed, using defaults" &&
                        l.dump().find("not a regular file") != std::string::npos);
  }
  EXPECT_TRUE(warned) << ReadFile(out);

  // Skipped only after the first half has passed, because chown to another uid needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's FIFO needs root";
  const std::string shared = tmp_ + "/shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const std::string events = shared + "/events.jsonl";
  // A FIFO writable by all, owned by the other uid, in a sticky shared folder. The client must
  // refuse it, exit 1 and print the path twice in the error.
  ASSERT_EQ(::mkfifo(events.c_str(), 0666), 0);
  ASSERT_EQ(::chown(events.c_str(), kOtherUser, kOtherUser), 0);
  const std::string out2 = tmp_ + "/stdout2.txt";
  const auto second = Spawn({CALDRIX_CLIENT_BIN, "--headless", "--events=" + events}, ClientEnv(), out2);
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(WaitExit(second.pid, 20s), std::optional<int>(1)) << ReadFile(out2);
  EXPECT_NE(ReadFile(out2).find("open events file " + events + ": open " + events +
                                ": not a regular file"),
            std::string::npos)
      << ReadFile(out2);
}

// Two headless clients of one user ran at once, and the second's start-up
// clean-up stopped the first's mount daemon.
TEST_F(LifecycleTest, ASecondHeadlessClientOfTheUserSaysSoAndEnds) {
  // The first client must be answering before the second is started, so the two runs overlap.
  const int port = FreePort();
  const auto first = Spawn({CALDRIX_CLIENT_BIN, "--headless"}, ClientEnv(port), tmp_ + "/first.txt");
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return PortAnswers(port); }, 20s)) << ReadFile(tmp_ + "/first.txt");

  const int secondPort = FreePort();
  const std::string out = tmp_ + "/second.txt";
  const auto second = Spawn({CALDRIX_CLIENT_BIN, "--headless"}, ClientEnv(secondPort), out);
  ASSERT_GT(second.pid, 0);
  // The second client, on its own port, must exit with status 1 by itself.
  EXPECT_EQ(WaitExit(second.pid, 20s), std::optional<int>(1)) << ReadFile(out);
  const std::string text = ReadFile(out);
  EXPECT_NE(text.find("another instance of Caldrix Client is running for this user"),
            std::string::npos)
      << text;
  // Its start-up, with the clean-up of leftover daemons, never ran.
  EXPECT_EQ(text.find("Starting Caldrix Client"), std::string::npos) << text;
  EXPECT_FALSE(PortAnswers(secondPort));

  EXPECT_TRUE(PortAnswers(port));
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(WaitExit(first.pid, 20s), std::optional<int>(0));
}

TEST_F(LifecycleTest, AgentPrintsVersion) {
  const std::string out = tmp_ + "/agent.txt";
  // An empty environment; only the version line and exit status 0 are checked.
  const auto child = Spawn({CALDRIX_AGENT_BIN, "version"}, {}, out);
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(WaitExit(child.pid, 10s), std::optional<int>(0));
  EXPECT_EQ(ReadFile(out), "caldrix-agent 3.0.2 (protocol 1)\n");
}

}  // namespace
}  // namespace caldrix::testing
