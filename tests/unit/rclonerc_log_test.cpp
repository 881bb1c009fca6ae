/*
 * Checks the daemon's log-line handling: the log_lines helpers and Daemon::HandleLogLine.
 * HandleLogLine decodes each JSON line and logs it at a level chosen from its "level" member. For
 * HTTP 4xx errors on files it also throttles the log entry and fires the error callback. The
 * current time is passed in, so tests step a fixed base point by seconds instead of sleeping. The
 * LogHandling fixture records log output in logger_ and callback calls in fired_.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "rclonerc/daemon.hpp"
#include "rclonerc/log_lines.hpp"
#include "support/recording_logger.hpp"

namespace caldrix::rclonerc {
namespace {

using namespace std::chrono_literals;

TEST(LogLines, Http4xxPattern) {
  // A match is a 4xx code standing as its own word with spaces around it. "4000" is too long,
  // "500" is not 4xx, and "code:403" is joined to the text before it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Failed to copy: Forbidden: 403 Forbidden", true},
      {"Failed to copy: x: 403 Forbidden", true},
      {"status 404 ", true},
      {"error 4000 huge", false},
      {"500 Internal", false},
      {" 499 ", true},
      {"code:403 x", false},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(hasHttp4xx(msg), want) << msg;
}

TEST(LogLines, CleanObjectAndIsFileObject) {
  // Only a trailing address is removed, with or without a space before it; then surrounding
  // quotes, parentheses and spaces are stripped. In "a(0x1) (0x2)", " (0x2)" goes first and then
  // the last ")" goes, leaving "a(0x1". An address in the middle of a name stays.
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"docs/a.txt (0xc000123456)", "docs/a.txt"},
      {"\"docs/a.txt\"", "docs/a.txt"},
      {"('b.txt') ", "b.txt"},
      {"a(0x1) (0x2)", "a(0x1"},
      // A name that merely holds "(0x" is a name, not an address.
      {"scans/page (0x1F) final.pdf", "scans/page (0x1F) final.pdf"},
      {"report(0xdeadbeef).txt", "report(0xdeadbeef).txt"},
      {"\"webdav root ''\"(0xc0001a2b3c)", "webdav root"},
      {"", ""},
      {" ( ) ", ""},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(cleanObject(in), want) << in;

  struct Case {
    std::string object, type;
    bool file;
  };
  // The directory and filesystem types are not files, and neither are ".", "..", "/", a name
  // ending in "/", the quoted root name or a blank name. Any other name counts as a file, whatever
  // its type text, even an empty one.
  const std::vector<Case> cases = {
      {"docs/a.txt", "*local.Object", true}, {"docs/a.txt", "string", true},
      {"docs/a.txt", "", true},              {"docs", "*vfs.Dir", false},
      {"sf_x:", "*webdav.Fs", false},        {".", "", false},
      {"/", "", false},                      {"..", "", false},
      {"docs/", "", false},                  {"webdav root ''", "", false},
      {" ", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isFileObject(c.object, c.type), c.file) << c.object;
}

TEST(LogLines, DecodeNeedsTextMembers) {
  // Both "level" and "msg" must be strings; extra members of any type are allowed.
  EXPECT_TRUE(decodeLogLine(R"J({"level":"info","msg":"m","extra":1})J").has_value());
  EXPECT_FALSE(decodeLogLine(R"J({"level":3,"msg":"m"})J").has_value());
  EXPECT_FALSE(decodeLogLine("plain text").has_value());
  EXPECT_FALSE(decodeLogLine("[1,2]").has_value());
}

TEST(Throttle, OnePerWindowAndCountsWhatItDropped) {
  throttle t(30s);
  // A fixed point an hour past the clock's epoch keeps the test independent of the real time.
  const auto t0 = throttle::Clock::time_point{} + 1h;
  EXPECT_TRUE(t.allow("k", t0).allowed);
  EXPECT_FALSE(t.allow("k", t0 + 10s).allowed);
  EXPECT_FALSE(t.allow("k", t0 + 29s).allowed);
  // Windows are kept per key, so "other" passes even while "k" is held back.
  EXPECT_TRUE(t.allow("other", t0 + 29s).allowed);
  // At exactly 30 s the key passes again, and the result reports the two calls refused at +10 s
  // and +29 s.
  const auto v = t.allow("k", t0 + 30s);
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.suppressed, 2);
  // The +61 s call is 31 s after the +30 s pass and nothing was refused in between, so the count
  // is back to 0.
  EXPECT_EQ(t.allow("k", t0 + 61s).suppressed, 0);
}

TEST(Throttle, SweepsOldKeysPastFiveHundredTwelve) {
  throttle t(1s);
  const auto t0 = throttle::Clock::time_point{} + 1h;
  for (int i = 0; i < 512; ++i) t.allow("old" + std::to_string(i), t0);
  EXPECT_EQ(t.size(), 512u);
  // The 512 old entries are 11 s old against a 1 s window. Adding a 513th key sweeps them all,
  // leaving only "fresh".
  t.allow("fresh", t0 + 11s);
  EXPECT_EQ(t.size(), 1u);
}

class LogHandling : public ::testing::Test {
 protected:
  struct Fired {
    std::string kind, uuid, objId, path, message;
  };
  void SetUp() override {
    // No test here starts the daemon, so the missing binary does not matter; lines are fed
    // straight to HandleLogLine.
    daemon_ = std::make_unique<Daemon>(DaemonOptions{"/nonexistent/rclone", &logger_, {}, {}, {}, {}});
    daemon_->SetErrorCallback([this](const std::string& k, const std::string& u,
                                     const std::string& o, const std::string& p,
                                     const std::string& m) { fired_.push_back({k, u, o, p, m}); });
  }
  testing::RecordingLogger logger_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<Fired> fired_;
  const throttle::Clock::time_point t0_ = throttle::Clock::time_point{} + 1h;
};

// A 403 upload failure on a local file object whose name carries an address suffix.
constexpr char k403[] =
    R"J({"level":"error","msg":"Failed to copy: put: 403 Forbidden","object":"docs/a.txt (0xc0001)","objectType":"*local.Object"})J";

TEST_F(LogHandling, RepeatedRefusalLogsOnceThenTheLongForm) {
  daemon_->HandleLogLine(k403, t0_);
  daemon_->HandleLogLine(k403, t0_ + 5s);
  daemon_->HandleLogLine(k403, t0_ + 10s);
  // Only the first of three lines within 30 s is logged; the other two are counted.
  EXPECT_EQ(logger_.Count("[rclone rcd HTTP 4xx] Failed to copy: put: 403 Forbidden (file docs/a.txt)"), 1);
  daemon_->HandleLogLine(k403, t0_ + 31s);
  // At +31 s the window has passed, so the message is logged in its long form with the count of
  // the two held back.
  EXPECT_EQ(logger_.Count("(file docs/a.txt) [+2 identical suppressed in the last 30s]"), 1);
  // The callback fires once per file per minute, unattributed without mounts.
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].kind, "webdav_upload_error");
  EXPECT_EQ(fired_[0].path, "docs/a.txt");
  // With no mounts known, the uuid stays empty, and the log entry checked below reports this.
  EXPECT_EQ(fired_[0].uuid, "");
  EXPECT_EQ(fired_[0].message, "Failed to copy: put: 403 Forbidden");
  EXPECT_EQ(logger_.Count("[rclone rcd] error on \"docs/a.txt\" could not be attributed to a share"), 1);
  // At +61 s a minute has passed since the callback last fired for this file, so it fires again.
  daemon_->HandleLogLine(k403, t0_ + 61s);
  EXPECT_EQ(fired_.size(), 2u);
}

// The window is per file: other messages about one file stay quiet, while
// another file is told at once.
TEST_F(LogHandling, NoticesAreThrottledPerFileNotPerMessage) {
  // Builds lines through nlohmann::json so that names and messages are escaped correctly.
  auto line = [](const std::string& msg, const std::string& file) {
    return nlohmann::json{{"level", "error"}, {"msg", msg}, {"object", file}, {"objectType", "*local.Object"}}
        .dump();
  };
  daemon_->HandleLogLine(line("Failed to copy: put: 403 Forbidden", "a.txt"), t0_);
  daemon_->HandleLogLine(line("Failed to copy: put: 404 Not Found", "a.txt"), t0_ + 1s);
  daemon_->HandleLogLine(line("Failed to copy: put: 403 Forbidden", "b.txt"), t0_ + 2s);
  daemon_->HandleLogLine(line("Failed to copy: put: 409 Conflict", "b.txt"), t0_ + 3s);
  // a.txt last fired at +0 s, so at +59 s it stays quiet even with the message that first fired.
  daemon_->HandleLogLine(line("Failed to copy: put: 403 Forbidden", "a.txt"), t0_ + 59s);
  ASSERT_EQ(fired_.size(), 2u);
  EXPECT_EQ(fired_[0].path, "a.txt");
  EXPECT_EQ(fired_[0].message, "Failed to copy: put: 403 Forbidden");
  EXPECT_EQ(fired_[1].path, "b.txt");
  EXPECT_EQ(fired_[1].message, "Failed to copy: put: 403 Forbidden");
  // Each distinct message is still logged.
  EXPECT_EQ(logger_.Count("[rclone rcd HTTP 4xx] Failed to copy: put: 404 Not Found (file a.txt)"), 1);
  EXPECT_EQ(logger_.Count("[rclone rcd HTTP 4xx] Failed to copy: put: 409 Conflict (file b.txt)"), 1);
  // At exactly +60 s the minute counts as passed, and a.txt fires with its new message.
  daemon_->HandleLogLine(line("Failed to copy: put: 404 Not Found", "a.txt"), t0_ + 60s);
  ASSERT_EQ(fired_.size(), 3u);
  EXPECT_EQ(fired_[2].path, "a.txt");
}

// Both lines carry 4xx codes, but their objects are not files, so they are logged and no callback
// fires.
TEST_F(LogHandling, DirectoriesAndFsAreLoggedNotReported) {
  daemon_->HandleLogLine(
      R"J({"level":"error","msg":"list: 404 Not Found","object":"docs","objectType":"*vfs.Dir"})J", t0_);
  daemon_->HandleLogLine(
      R"J({"level":"error","msg":"list: 401 Unauthorized","object":"sf_x:","objectType":"*webdav.Fs"})J", t0_);
  EXPECT_TRUE(fired_.empty());
  EXPECT_EQ(logger_.Count("[rclone rcd HTTP 4xx]"), 2);
}

TEST_F(LogHandling, LevelsAndRawLines) {
  struct Case {
    std::string line;
    log::Level level;
    std::string text;
  };
  // "warn" and "error" map to their own levels with the "[Rclone]: " prefix. Any other level, even
  // "warning", is logged at Info with the level name and the object in parentheses; a missing
  // object gives "()". A line that is not JSON is logged at Error as raw text.
  const std::vector<Case> cases = {
      {R"J({"level":"warn","msg":"slow"})J", log::Level::Warn, "[Rclone]: slow"},
      {R"J({"level":"error","msg":"boom"})J", log::Level::Error, "[Rclone]: boom"},
      {R"J({"level":"warning","msg":"w","object":"o"})J", log::Level::Info, "[Rclone warning] w (o)"},
      {R"J({"level":"info","msg":"hello"})J", log::Level::Info, "[Rclone info] hello ()"},
      {"Failed to load config", log::Level::Error, "[rclone rcd raw] Failed to load config"},
  };
  for (const auto& c : cases) {
    // Clearing first leaves only the entries made by this line.
    logger_.Clear();
    daemon_->HandleLogLine(c.line, t0_);
    const auto entries = logger_.Entries();
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(entries[0].level, c.level) << c.line;
    EXPECT_EQ(entries[0].message, c.text);
  }
  EXPECT_TRUE(fired_.empty());
}

TEST(CachedInRemote, LooksInBothCacheTrees) {
  namespace fs = std::filesystem;
  // The process id in the name keeps concurrent runs from sharing the folder.
  const fs::path dir = fs::temp_directory_path() / ("caldrix-cache-" + std::to_string(getpid()));
  fs::create_directories(dir / "vfs" / "sf_a" / "docs");
  std::ofstream(dir / "vfs" / "sf_a" / "docs" / "a.txt") << "x";
  fs::create_directories(dir / "vfsMeta" / "sf_b");
  std::ofstream(dir / "vfsMeta" / "sf_b" / "b.txt") << "x";
  EXPECT_TRUE(cachedInRemote(dir.string(), "sf_a", "docs/a.txt"));
  EXPECT_TRUE(cachedInRemote(dir.string(), "sf_b", "b.txt"));
  // A file counts as cached only under the remote it is asked for, found in either vfs or vfsMeta.
  EXPECT_FALSE(cachedInRemote(dir.string(), "sf_b", "docs/a.txt"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace caldrix::rclonerc
