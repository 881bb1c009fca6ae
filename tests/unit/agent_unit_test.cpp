// The agent's parts that need no agent process: start bucket, bounded log
// values, log files and their retention, the systemd unit and rule, the
// service commands over a fake service manager, the recovery pause, the
// journal's events, engine counters, the command line's exit codes, and the
// server in this process with a peer lookup of the test's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>

#include "agent/bounded_sink.hpp"
#include "agent/journal_sink.hpp"
#include "agent/logs.hpp"
#include "agent/recovery_pause.hpp"
#include "agent/server.hpp"
#include "agent/service_install.hpp"
#include "agent/token_bucket.hpp"
#include "support/capture_sink.hpp"
#include "core/command.hpp"
#include "support/process.hpp"
#include "agent_protocol/protocol.hpp"

namespace caldrix::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using caldrix::testing::MakeTempDir;
using caldrix::testing::ReadFile;

// The bucket holds four tokens and refills at one per second, counted in fractions. Each step
// takes a token at a given time and gets back how long the caller must wait.
TEST(StartBucketTest, FourAtOnceThenOnePerSecond) {
  StartBucket b;
  const auto t0 = StartBucket::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    std::chrono::milliseconds wantWait;
  };
  // Traced: three tokens are taken at 0ms and a fourth at 2ms, which leaves 0.002 tokens. The
  // fifth waits 998ms. At 504ms the bucket holds 0.504 tokens, so the wait is 496ms. At 1004ms it
  // holds 1.004, so a token is taken with no wait and 0.004 remain. At 10000ms the refill has
  // stopped at four.
  const Step steps[] = {
      {0ms, 0ms}, {0ms, 0ms}, {0ms, 0ms}, {2ms, 0ms},
      {2ms, 998ms},  // 0.002 tokens left: just under a second to wait
      {4ms, 996ms},  // refills continuously, nothing taken while waiting
      {504ms, 496ms}, {1004ms, 0ms}, {1005ms, 995ms},
      {10000ms, 0ms}, {10000ms, 0ms}, {10000ms, 0ms}, {10000ms, 0ms},  // capped at four
      {10000ms, 1000ms},
  };
  for (const auto& s : steps) {
    // Each call is handed its own time, so the bucket's answer depends on the table and never on
    // the real clock.
    const auto wait = b.takeStartToken(t0 + s.at);
    const double ms = std::chrono::duration<double, std::milli>(wait).count();
    // A hundredth of a millisecond absorbs floating-point error in the continuous refill.
    EXPECT_NEAR(ms, static_cast<double>(s.wantWait.count()), 0.01) << "at " << s.at.count();
  }
}

// Truncated keeps at most `max` bytes and backs off to the start of a UTF-8 character. It then
// appends a count of the bytes it dropped.
TEST(BoundedLogTest, LongValuesAreCutAtACharacterStart) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  // In the é case, byte 3 is the second byte of é, so the cut falls at 2 and four bytes are
  // dropped (two for é, then "cd"). In the last case, 100000 - 256 = 99744.
  const Case cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"ninechars", 8, "ninechar…(1 bytes more)"},
      {"ab\xc3\xa9" "cd", 3, "ab…(4 bytes more)"},  // é is not split
      {std::string(100000, 'x'), 256, std::string(256, 'x') + "…(99744 bytes more)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncated(c.in, c.max), c.want) << c.in.substr(0, 20);

  // The bounded sink wraps a capturing sink, so the test reads exactly what the sink passed on
  // after bounding each attribute kind.
  auto inner = std::make_shared<caldrix::testing::CaptureSink>();
  const log::Logger logger({NewBoundedSink(inner)});
  logger.Info("m", {{"s", std::string(1000, 's')},
                    {"list", log::StringList(40, std::string(300, 'l'))},
                    {"error", Error::New(std::string(500, 'e'))},
                    {"n", 7}});
  const auto recs = inner->Records();
  ASSERT_EQ(recs.size(), 1u);
  // The default limit is 256 bytes, so 1000 - 256 = 744 bytes are counted as dropped.
  EXPECT_EQ(std::get<std::string>(recs[0].attrs[0].value).size(), 256 + std::string("…(744 bytes more)").size());
  const auto& list = std::get<log::StringList>(recs[0].attrs[1].value);
  // With 40 items, the marker counts 8 more, so these expectations imply a cap of 32 kept items
  // plus one marker item.
  ASSERT_EQ(list.size(), kMaxLoggedListItems + 1);
  EXPECT_EQ(list.back(), "…(8 items more)");
  // Each kept list item is cut with the same default limit as a plain string.
  EXPECT_EQ(list.front(), Truncated(std::string(300, 'l')));
  EXPECT_EQ(std::get<Error>(recs[0].attrs[2].value).Text(), Truncated(std::string(500, 'e')));
  // Integers pass through untouched.
  EXPECT_EQ(std::get<std::int64_t>(recs[0].attrs[3].value), 7);
}

// The slots' adapters and rules as this test sees them: none, nothing to do.
class NoAdapters : public Adapters {
 public:
  Status CheckDriver() override { return Ok(); }
  bool Exists(const std::string&) override { return false; }
  Status Remove(const std::string&) override { return Ok(); }
  Status RemoveRules(int) override { return Ok(); }
};

// A caller whose credentials cannot be read is refused, never taken for
// root; one whose lookup works is served as the uid it names.
TEST(AgentServerPeerTest, AnUnreadablePeerIsRefusedAndAKnownOneIsWhoItIs) {
  // Both cases reuse one socket path under this folder. Each server is shut down before the next
  // case starts.
  const std::string dir = MakeTempDir();
  struct Case {
    const char* name;
    PeerLookup lookup;
    bool served;
  };
  const Case cases[] = {
      {"unreadable", [](const agent_protocol::Conn&) -> Result<agent_protocol::PeerCred> { return Fail(Error::FromErrno(EBADF)); },
       false},
      {"uid 4242", [](const agent_protocol::Conn&) -> Result<agent_protocol::PeerCred> { return agent_protocol::PeerCred{77, 4242, 4242}; },
       true},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<caldrix::testing::CaptureSink>();
    ServerOptions options;
    options.socketPath = dir + "/run/agent.sock";
    options.adapters = std::make_shared<NoAdapters>();
    options.peerLookup = c.lookup;
    // The tunnel factory refuses everything. None of these requests gets far enough to ask for a
    // tunnel.
    Server server(log::Logger({sink}), "dev", "3.0.2",
                  [](const trusted::VPNSession&) -> Result<std::shared_ptr<trusted::Tunnel>> { return Fail("no tunnels here"); },
                  std::move(options));
    // Start must have the socket listening before Dial runs, or the dial below fails.
    ASSERT_TRUE(server.Start()) << c.name;
    auto conn = agent_protocol::Dial(dir + "/run/agent.sock", 2s);
    ASSERT_TRUE(conn) << c.name;
    // The write's result is kept rather than asserted, since only a served caller is sure to get
    // its hello out.
    const bool wrote = static_cast<bool>(
        (*conn)->WriteLine(R"({"type":"request","id":1,"op":"hello","params":{"protocolVersion":1}})", 2s));
    // A refused caller may find the connection closed before its hello goes
    // out; the refusal is still there to read.
    if (c.served) {
      ASSERT_TRUE(wrote) << c.name;
    }
    auto line = (*conn)->ReadLine(5s);
    ASSERT_TRUE(line && *line) << c.name;
    const auto reply = nlohmann::json::parse(**line);
    if (!c.served) {
      EXPECT_EQ(reply["ok"], false) << c.name;
      EXPECT_EQ(reply["error"]["message"], "the Caldrix Agent cannot tell who is calling; connection refused");
      // Ended: at the end of the stream, or reset as the hello went unread.
      auto end = (*conn)->ReadLine(5s);
      // Either ReadLine returns an empty line (end of stream), or it returns an error other than a
      // timeout, such as a reset. A timeout would mean the server left the connection open.
      EXPECT_TRUE(end ? !*end : !Is(end.error(), std::errc::timed_out)) << c.name << ": the connection stays open";
      // Never served: the agent holds no connection for it.
      EXPECT_TRUE(server.Snapshot().connections.empty()) << c.name;
      EXPECT_EQ(sink->Count("client connected"), 0);
    } else {
      // A served caller is listed with the pid and uid that its lookup returned.
      const auto held = server.Snapshot().connections;
      ASSERT_EQ(held.size(), 1u) << c.name;
      EXPECT_EQ(held[0].uid, 4242);
      EXPECT_EQ(held[0].pid, 77);
      EXPECT_EQ(reply["ok"], true) << **line;
      ASSERT_TRUE((*conn)->WriteLine(R"({"type":"request","id":2,"op":"agent_status"})", 2s));
      auto status = (*conn)->ReadLine(5s);
      ASSERT_TRUE(status && *status);
      // The connection is served, yet uid 4242 is not root, so this operation is refused with its
      // own message.
      EXPECT_EQ(nlohmann::json::parse(**status)["error"]["message"], "agent_status is answered for root only");
    }
    // Shutdown frees the socket path for the next case.
    server.Shutdown();
  }
  fs::remove_all(dir);
}


class LogDirTest : public ::testing::Test {
 protected:
  // Every test points the agent at a log folder through kLogDirEnv. TearDown removes the variable
  // so it cannot leak into later tests.
  void SetUp() override {
    base_ = MakeTempDir();
    dir_ = base_ + "/var/log/caldrix";
    ::setenv(kLogDirEnv, dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kLogDirEnv);
    fs::remove_all(base_);
  }
  // Creates an empty file, or a folder when `folder` is set. It then backdates the entry's
  // modification time by `age`, which is the time that pruning judges.
  void Touch(const std::string& name, std::chrono::hours age, bool folder = false) {
    const std::string p = dir_ + "/" + name;
    if (folder) fs::create_directories(p);
    else std::fclose(std::fopen(p.c_str(), "w"));
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }
  std::string base_, dir_;
};

// A 15-day-old agent log goes and a 13-day-old one stays, so the cut-off lies between the two.
// Pruning also spares names outside agent-*.log, folders that look like logs, and symlinks. The
// link's target is 300 days old, yet the link is kept.
TEST_F(LogDirTest, PrunesOnlyOldFilesOfItsOwnNames) {
  fs::create_directories(dir_);
  Touch("agent-20250101.log", 15 * 24h);
  Touch("agent-20250103.log", 13 * 24h);
  Touch("agent-notes.txt", 300 * 24h);
  Touch("other.log", 300 * 24h);
  Touch("agent-folder.log", 300 * 24h, true);
  fs::create_symlink(dir_ + "/other.log", dir_ + "/agent-link.log");
  pruneOldLogs(dir_, std::chrono::system_clock::now());
  EXPECT_FALSE(fs::exists(dir_ + "/agent-20250101.log"));
  for (const char* kept : {"agent-20250103.log", "agent-notes.txt", "other.log", "agent-folder.log"})
    EXPECT_TRUE(fs::exists(dir_ + "/" + kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(dir_ + "/agent-link.log"));
}

// Two loggers in a row must share one file named after today's local date. The first logger's
// Debug record must not reach the file. Creating a logger removes a 20-day-old log.
TEST_F(LogDirTest, LoggerAppendsToTodaysPrivateFileAndPrunesAtCreation) {
  fs::create_directories(dir_);
  Touch("agent-20200101.log", 20 * 24h);
  {
    auto a = NewLogger(false);
    ASSERT_TRUE(a) << a.error().Text();
    a->logger.Info("first", {{"conn", "0x1"}});
    a->logger.Debug("hidden");
    // Closing the first logger's file before the second opens shows that the second one appends
    // rather than truncates.
    a->file->Close();
  }
  auto b = NewLogger(false);
  ASSERT_TRUE(b);
  b->logger.Info("second");
  b->file->Close();
  EXPECT_FALSE(fs::exists(dir_ + "/agent-20200101.log"));
  // The expected name is built here from the local date, with the same pattern the agent uses.
  const time_t now = ::time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char name[32];
  strftime(name, sizeof name, "agent-%Y%m%d.log", &tmv);
  EXPECT_EQ(b->path, dir_ + "/" + name);
  const auto records = caldrix::testing::ReadJsonLines(b->path);
  // Two records are expected, "first" and "second". The Debug record is absent.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "first");
  EXPECT_EQ(records[0]["conn"], "0x1");
  EXPECT_EQ(records[1]["msg"], "second");
  struct stat st {};
  ASSERT_EQ(::stat(b->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogDirTest, RefusesAFolderThatIsNotOurs) {
  fs::create_directories(dir_);
  // Handing the folder to uid 65534 makes it belong to someone else. The assertion stops the test
  // if the process cannot change the owner.
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  auto r = NewLogger(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "create log dir " + dir_ + ": owned by uid 65534");
}

// Records what the commands ask of the service manager and plays its states.
class FakeServices : public agent_service::ServiceControl {
 public:
  // Plays `states` in order. Once one state is left, it stays and is returned on every later
  // query. With no states, `current` is returned as set.
  Result<agent_service::ServiceStatus> Query() override {
    calls.push_back("query");
    if (!states.empty() && states.size() > 1) {
      current = states.front();
      states.pop_front();
    } else if (!states.empty()) {
      current = states.front();
    }
    return current;
  }
  Status Start() override { return record("start"); }
  Status Stop() override { return record("stop"); }
  Status Reload() override { return record("reload"); }
  Status Enable() override { return record("enable"); }
  Status Disable() override { return record("disable"); }

  std::vector<std::string> calls;
  std::deque<agent_service::ServiceStatus> states;
  // The starting state when `states` is empty. Otherwise each query overwrites it.
  agent_service::ServiceStatus current;

 private:
  Status record(const char* what) {
    calls.push_back(what);
    return Ok();
  }
};

class ServiceInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = MakeTempDir();
    // The first path is the unit file and the second is the polkit rule, both inside the temporary
    // folder.
    paths_ = {base_ + "/CaldrixAgent.service", base_ + "/50-caldrix-agent.rules"};
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string base_;
  ServicePaths paths_;
};

TEST_F(ServiceInstallTest, WritesTheHardenedUnitAndTheStartRuleAndUpdatesInPlace) {
  FakeServices svc;
  // The first install returns true in its Result and false as its value.
  auto r = InstallService(svc, paths_, CALDRIX_AGENT_BIN, "production");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  const std::string unit = ReadFile(paths_.unitFile);
  // Each directive must appear as a whole line, newline included, so a near match does not count.
  for (const char* line :
       {"ExecStart=\"" CALDRIX_AGENT_BIN "\" run\n", "Type=notify\n", "Restart=on-failure\n", "RestartSec=5\n",
        "ProtectSystem=strict\n", "ProtectHome=yes\n", "NoNewPrivileges=yes\n",
        "CapabilityBoundingSet=CAP_NET_ADMIN\n", "RuntimeDirectory=caldrix\n", "LogsDirectory=caldrix\n",
        "SyslogIdentifier=CaldrixAgent\n", "WantedBy=multi-user.target\n", "StartLimitIntervalSec=0\n",
        "ExecStopPost=\"" CALDRIX_AGENT_BIN "\" recovery-pause\n", "StateDirectory=caldrix\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  const std::string rule = ReadFile(paths_.polkitFile);
  EXPECT_NE(rule.find("action.lookup(\"unit\") == \"CaldrixAgent.service\""), std::string::npos);
  EXPECT_NE(rule.find("action.lookup(\"verb\") == \"start\""), std::string::npos);
  EXPECT_NE(rule.find("subject.local && subject.active"), std::string::npos);
  // Install reloads the manager and enables the unit, but does not start it.
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"reload", "enable"}));

  // A second install over the first rewrites the unit. "production" adds no flag, while "dev" adds
  // "-env dev".
  ASSERT_TRUE(InstallService(svc, paths_, CALDRIX_AGENT_BIN, "dev"));
  EXPECT_NE(ReadFile(paths_.unitFile).find("ExecStart=\"" CALDRIX_AGENT_BIN "\" run -env dev\n"), std::string::npos);
  // No temporary file is left beside the unit.
  EXPECT_FALSE(fs::exists(paths_.unitFile + ".tmp"));
}

// The package ships the unit and rule that `service install` writes: the
// same text, down to the byte, for the packaged program's path.
TEST_F(ServiceInstallTest, WritesWhatThePackageShips) {
  // The packaged paths are compile-time macros. The generated text must equal the shipped file
  // byte for byte.
  auto unit = UnitText(CALDRIX_PACKAGED_AGENT, "production");
  ASSERT_TRUE(unit) << unit.error().Text();
  const std::string packaged = ReadFile(CALDRIX_PACKAGED_UNIT);
  ASSERT_FALSE(packaged.empty());
  EXPECT_EQ(*unit, packaged);
  // An '@' left in the text would mean a placeholder was never filled in.
  EXPECT_EQ(unit->find('@'), std::string::npos) << "a placeholder was left";
  EXPECT_EQ(PolkitRule(), ReadFile(CALDRIX_PACKAGED_RULE));
}

TEST_F(ServiceInstallTest, UnitPassesSystemdAnalyzeVerify) {
  const std::string tool = process::lookPath("systemd-analyze");
  // The test is skipped, not failed, on hosts without the tool.
  if (tool.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  auto unit = UnitText(CALDRIX_AGENT_BIN, "dev");
  ASSERT_TRUE(unit);
  {
    FILE* f = std::fopen(paths_.unitFile.c_str(), "w");
    std::fputs(unit->c_str(), f);
    std::fclose(f);
  }
  auto r = process::execCommandCombinedOutput({tool, "verify", "--man=no", paths_.unitFile});
  EXPECT_TRUE(r.status) << r.output;
  // Success alone is not enough here. Any diagnostic naming the unit file also fails the test.
  EXPECT_EQ(r.output.find(".service:"), std::string::npos) << r.output;
}

TEST_F(ServiceInstallTest, ExecPathsAreQuotedAndUnsafeOnesRefused) {
  auto spaced = UnitText("/opt/Caldrix Agent/100%/caldrix-agent", "production");
  ASSERT_TRUE(spaced);
  // The space-containing path is wrapped in quotes, and % is doubled to %% so systemd does not
  // read it as a specifier.
  EXPECT_NE(spaced->find("ExecStart=\"/opt/Caldrix Agent/100%%/caldrix-agent\" run\n"), std::string::npos);
  EXPECT_FALSE(UnitText("relative/caldrix-agent", "production"));
  // A newline in the path would add a second directive line, so both this and the relative path
  // are refused.
  EXPECT_FALSE(UnitText("/opt/x\nExecStartPre=/bin/evil", "production"));
}

TEST_F(ServiceInstallTest, UninstallRemovesWhatInstallWrote) {
  FakeServices svc;
  // With no files installed, uninstall succeeds without asking the manager anything.
  ASSERT_TRUE(UninstallService(svc, paths_));  // nothing installed: fine
  EXPECT_TRUE(svc.calls.empty());
  ASSERT_TRUE(InstallService(svc, paths_, CALDRIX_AGENT_BIN, "production"));
  svc.calls.clear();
  svc.current = {true, true, "active"};
  // The first query sees "active" and leads to a stop. The second sees "inactive", and that state
  // then stays, so disable and reload follow.
  svc.states = {{true, true, "active"}, {true, false, "inactive"}};
  ASSERT_TRUE(UninstallService(svc, paths_));
  EXPECT_FALSE(fs::exists(paths_.unitFile));
  EXPECT_FALSE(fs::exists(paths_.polkitFile));
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"query", "stop", "query", "disable", "reload"}));
}

TEST_F(ServiceInstallTest, StartAndStopWaitForTheState) {
  FakeServices svc;
  // A first field of false is reported as "not installed".
  svc.states = {{false, false, ""}};
  auto notInstalled = StartServiceCmd(svc);
  ASSERT_FALSE(notInstalled);
  EXPECT_EQ(notInstalled.error().Text(), "service CaldrixAgent not installed");

  FakeServices starting;
  // inactive leads to a start. Queries then run until active, which gives two queries after the
  // start.
  starting.states = {{true, false, "inactive"}, {true, false, "activating"}, {true, true, "active"}};
  EXPECT_TRUE(StartServiceCmd(starting));
  EXPECT_EQ(starting.calls, (std::vector<std::string>{"query", "start", "query", "query"}));

  FakeServices stuck;
  // The last state, "activating", repeats forever, so the 500ms limit expires. The error names
  // both the wanted state and the current one.
  stuck.states = {{true, false, "inactive"}, {true, false, "activating"}};
  auto timedOut = StartServiceCmd(stuck, 500ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Text(), "timeout waiting for service state active (current activating)");

  FakeServices running;
  // A service that is already active is not started again, so there is a single query.
  running.states = {{true, true, "active"}};
  EXPECT_TRUE(StartServiceCmd(running));
  EXPECT_EQ(running.calls, (std::vector<std::string>{"query"}));

  FakeServices stopping;
  stopping.states = {{true, true, "active"}, {true, true, "deactivating"}, {true, false, "inactive"}};
  EXPECT_TRUE(StopServiceCmd(stopping));
  EXPECT_EQ(stopping.calls, (std::vector<std::string>{"query", "stop", "query", "query"}));
}

// Crash n restarts after 5, 15, then 60 s: systemd's RestartSec (5 s) plus the
// pause; a day without a crash starts the count again.
TEST(RecoveryPauseTest, DelaysGrowPerCrashAndResetAfterADay) {
  using Clock = std::chrono::system_clock;
  // A fixed epoch time keeps the cases independent of today's date.
  const Clock::time_point t0{std::chrono::seconds(1'800'000'000)};
  struct Case {
    const char* name;
    FailureCount before;
    Clock::time_point at;
    int count;
    std::chrono::seconds restartAfter;
  };
  const std::int64_t s0 = 1'800'000'000;
  // The pauses are 0, 10 and 55 seconds, added to the 5s RestartSec. Exactly 24h after the last
  // crash still counts, while 24h + 1s starts again at 1. A failure time earlier than the last one
  // still increments the count.
  const Case cases[] = {
      {"first crash", {}, t0, 1, 5s},
      {"second within a day", {1, s0}, t0 + 1h, 2, 15s},
      {"third", {2, s0}, t0 + 2h, 3, 60s},
      {"tenth stays at a minute", {9, s0}, t0 + 1min, 10, 60s},
      {"exactly a day later still counts", {2, s0}, t0 + 24h, 3, 60s},
      {"after more than a day it starts again", {5, s0}, t0 + 24h + 1s, 1, 5s},
      {"a clock that went back forgets nothing", {1, s0}, t0 - 1h, 2, 15s},
  };
  for (const auto& c : cases) {
    const FailureCount next = CountFailure(c.before, c.at);
    EXPECT_EQ(next.count, c.count) << c.name;
    // lastFailure always becomes the time of this failure, even when that time is earlier than the
    // stored one.
    EXPECT_EQ(next.lastFailure, std::chrono::duration_cast<std::chrono::seconds>(c.at.time_since_epoch()).count())
        << c.name;
    EXPECT_EQ(kRestartSec + PauseFor(next.count), c.restartAfter) << c.name;
  }
}

TEST(RecoveryPauseTest, CountsCrashesInItsFileAndIgnoresCleanStops) {
  const std::string dir = MakeTempDir();
  const std::string file = dir + "/recovery";
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
  // A clean stop gives no pause and writes no file.
  auto clean = RecordServiceEnd(file, "success", now);
  ASSERT_TRUE(clean);
  EXPECT_FALSE(*clean);
  EXPECT_FALSE(fs::exists(file));
  std::vector<std::chrono::seconds> pauses;
  // Three failures 30s after `now`, each one counted on top of the file's previous contents.
  for (const char* result : {"signal", "exit-code", "core-dump"}) {
    auto p = RecordServiceEnd(file, result, now + 30s);
    ASSERT_TRUE(p && *p) << result;
    pauses.push_back(**p);
  }
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{0s, 10s, 55s}));
  // The file holds the count and the Unix seconds of the last failure, separated by a space.
  EXPECT_EQ(ReadFile(file), "3 1800000030\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A damaged file is no crash yet, never a reason to stop restarting.
  std::ofstream(file) << "garbage";
  auto afterDamage = RecordServiceEnd(file, "signal", now);
  ASSERT_TRUE(afterDamage && *afterDamage);
  EXPECT_EQ(**afterDamage, 0s);
  fs::remove_all(dir);
}

// The journal gets the service's events with their attributes, nothing else.
TEST(JournalEventsTest, OnlyServiceEventsWithTheirAttributes) {
  // Matching is exact: "Tunnel started" with a capital T is rejected, and so is the empty message.
  for (const char* msg : {"Caldrix Agent started", "Caldrix Agent stopping", "agent start failed", "tunnel started",
                          "tunnel ended", "tunnel start failed", "stopping tunnel on request"})
    EXPECT_TRUE(IsServiceEvent(msg)) << msg;
  for (const char* msg : {"client connected", "handshake completed", "Tunnel started", ""})
    EXPECT_FALSE(IsServiceEvent(msg)) << msg;
  const log::Record r{std::chrono::system_clock::now(), log::Level::Info, "tunnel ended",
                      {{"tunnelId", "t-1"}, {"reason", "expired"}, {"error", Error::New("a b")}}};
  // Attributes follow the message as key=value in order. The value containing a space is quoted.
  EXPECT_EQ(JournalMessage(r), "tunnel ended tunnelId=t-1 reason=expired error=\"a b\"");
  const log::Record bare{std::chrono::system_clock::now(), log::Level::Info, "agent stopped", {}};
  EXPECT_EQ(JournalMessage(bare), "agent stopped");
}

struct CliCase {
  std::vector<std::string> args;
  int exit;
  std::string outputPrefix;
};

TEST(AgentCommandLineTest, ExitCodesAndTexts) {
  // Usage errors exit 2 and print the usage header. version and -h exit 0. A refused run exits 1.
  const std::string usage = "caldrix-agent 3.0.2 — Caldrix Client privileged agent\n\nUsage:\n";
  const CliCase cases[] = {
      {{}, 2, usage},
      {{"service"}, 2, usage},
      {{"service", "restart"}, 2, usage},
      {{"bogus"}, 2, usage},
      {{"version"}, 0, "caldrix-agent 3.0.2 (protocol 1)\n"},
      {{"run"}, 1,
       "error: 'run' is meant to be started by systemd; use 'caldrix-agent debug' for console mode\n"},
      {{"debug", "-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"debug", "-env"}, 2, "flag needs an argument: -env\n"},
      {{"debug", "-h"}, 0, "Usage of debug:\n"},
  };
  const std::string dir = MakeTempDir();
  int n = 0;
  for (const auto& c : cases) {
    const std::string out = dir + "/out" + std::to_string(n++);
    std::vector<std::string> argv{CALDRIX_AGENT_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Without systemd's variables `run` is refused.
    const auto child = caldrix::testing::Spawn(argv, {{"INVOCATION_ID", ""}, {"NOTIFY_SOCKET", ""}}, out);
    // WaitExit returns nullopt when the child has not ended within 10s, which fails this
    // comparison.
    EXPECT_EQ(caldrix::testing::WaitExit(child.pid, 10s), std::optional<int>(c.exit)) << argv.size();
    // rfind with position 0 checks only whether the output starts with the expected prefix.
    EXPECT_EQ(ReadFile(out).rfind(c.outputPrefix, 0), 0u) << ReadFile(out);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace caldrix::agent
