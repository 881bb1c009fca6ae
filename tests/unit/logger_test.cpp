/*
 * Tests the logging core. FormatJson and FormatText each turn a Record into a single line. Logger
 * drops records below its level and puts With attributes first. FdSink writes to a descriptor
 * until it is closed. FileSink reports a failing file once to a notice sink, and level names are
 * parsed and printed. CaptureSink keeps records in memory so tests can inspect them.
 */
#include "core/logger.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/file_sink.hpp"

namespace caldrix::log {
namespace {

class CaptureSink : public Sink {
 public:
  // No lock, because these tests log from one thread.
  void Write(const Record& r) override { records.push_back(r); }
  std::vector<Record> records;
};

Record SampleRecord() {
  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20 UTC, the time both formats are
  // expected to print.
  return Record{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
                Level::Warn,
                "Cannot create user config dir",
                {{"error", Error::New("permission denied")},
                 {"count", 3},
                 {"ok", true},
                 {"wait", std::chrono::milliseconds(1500)},
                 {"args", StringList{"a", "b c"}},
                 {"path", "/tmp/x y"}}};
}

TEST(LoggerFormatTest, JsonLineHasFixedKeysThenAttributesInOrder) {
  const std::string line = FormatJson(SampleRecord());
  const auto j = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "error", "count", "ok", "wait",
                                            "args", "path"}));
  // Times are printed in UTC with milliseconds, here ".000Z".
  EXPECT_EQ(j["time"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["msg"], "Cannot create user config dir");
  EXPECT_EQ(j["error"], "permission denied");
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["ok"], true);
  // In JSON a duration is a count of nanoseconds, so 1500ms becomes 1500000000. In text it becomes
  // "1.5s".
  EXPECT_EQ(j["wait"], 1500000000);
  EXPECT_EQ(j["args"], nlohmann::json::array({"a", "b c"}));
}

TEST(LoggerFormatTest, TextLineQuotesOnlyWhatNeedsIt) {
  // Only values with spaces are quoted, so count=3 and ok=true stay bare. The string list is
  // printed as [a b c] and quoted because it contains spaces.
  EXPECT_EQ(FormatText(SampleRecord()),
            "time=2023-11-14T22:13:20.000Z level=WARN msg=\"Cannot create user config dir\" "
            "error=\"permission denied\" count=3 ok=true wait=1.5s args=\"[a b c]\" "
            "path=\"/tmp/x y\"");
}

TEST(LoggerFormatTest, TextLineQuotesKeysThatWouldBreakIt) {
  // A key with a line feed once started a forged record on a line of its own.
  Record r{{}, Level::Info, "m", {{"a\nlevel", "x"}, {"has space", 1}, {"plain", "v"}}};
  const std::string line = FormatText(r);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  // Keys with a line feed or a space are quoted, with the line feed escaped, while a plain key
  // stays bare.
  EXPECT_NE(line.find(R"( "a\nlevel"=x "has space"=1 plain=v)"), std::string::npos) << line;
}

TEST(LoggerFormatTest, JsonEscapesControlCharacters) {
  // A quote, a backslash, a newline and the control byte 0x01 must all survive a round trip
  // through a JSON parser.
  Record r{{}, Level::Info, "a\"b\\c\nd\x01", {}};
  const auto j = nlohmann::json::parse(FormatJson(r));
  EXPECT_EQ(j["msg"], "a\"b\\c\nd\x01");
}

TEST(LoggerTest, MinimumLevelIsInfoAndWithPrependsAttributes) {
  auto sink = std::make_shared<CaptureSink>();
  // Without an explicit level the logger keeps Info and above, so the Debug record is dropped.
  Logger logger({sink});
  logger.Debug("hidden");
  // The UUID attribute from With comes before the call's own type attribute.
  const Logger task = logger.With({{"UUID", "abc"}});
  task.Info("Processing request", {{"type", "wdc"}});
  task.Error("failed");
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_EQ(sink->records[0].msg, "Processing request");
  ASSERT_EQ(sink->records[0].attrs.size(), 2u);
  EXPECT_EQ(sink->records[0].attrs[0].key, "UUID");
  EXPECT_EQ(sink->records[0].attrs[1].key, "type");
  EXPECT_EQ(sink->records[1].level, Level::Error);
}

TEST(FdSinkTest, WritesOneLinePerRecordAndNothingAfterClose) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto sink = std::make_shared<FdSink>(fds[1], FdSink::Format::Json, true);
  Logger logger({sink});
  logger.Info("first", {{"n", 1}});
  sink->Close();
  // After Close the sink drops records instead of writing them.
  logger.Info("second");
  char buf[512] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string got(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got.back(), '\n');
  // The only newline is the last byte, so exactly one record reached the pipe.
  EXPECT_EQ(got.find('\n'), got.size() - 1);
  EXPECT_NE(got.find("\"msg\":\"first\""), std::string::npos);
  EXPECT_EQ(got.find("second"), std::string::npos);
}

// A log file that stops taking records costs one notice on the other
// output, not one per record, and the other output still gets every record.
TEST(FileSinkTest, AFailingFileIsToldOnceAndTheRestGoesOn) {
  char tmpl[] = "/tmp/caldrix-filesink-XXXXXX";
  const int good = ::mkstemp(tmpl);
  ASSERT_GE(good, 0);
  struct Case {
    const char* name;
    int fd;
    int notices;
    std::string error;
  };
  const Case cases[] = {
      {"disk full", ::open("/dev/full", O_WRONLY | O_CLOEXEC), 1, "No space left on device"},
      {"writable file", good, 0, ""},
  };
  for (const auto& c : cases) {
    ASSERT_GE(c.fd, 0) << c.name;
    auto notice = std::make_shared<CaptureSink>();
    // notice is both the FileSink's place for failure reports and the logger's second sink. It
    // must therefore receive all 25 records plus at most one notice.
    auto file = std::make_shared<FileSink>(c.fd, notice);
    Logger logger({file, notice});
    for (int i = 0; i < 25; ++i) logger.Info("line", {{"n", i}});
    file->Close();
    int told = 0;
    int lines = 0;
    for (const auto& r : notice->records) {
      if (r.msg == kLogFileFailedMsg) {
        ++told;
        EXPECT_EQ(r.level, Level::Warn) << c.name;
        ASSERT_EQ(r.attrs.size(), 1u) << c.name;
        // The notice carries one attribute, an Error whose text includes the system's message.
        EXPECT_NE(std::get<Error>(r.attrs[0].value).Text().find(c.error), std::string::npos)
            << c.name;
      } else {
        ++lines;
      }
    }
    EXPECT_EQ(told, c.notices) << c.name;
    EXPECT_EQ(lines, 25) << c.name;
  }
  std::ifstream in(tmpl);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(tmpl);
  const std::string all = text.str();
  // The writable file received one line per record, and the last one has n=24.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 25);
  EXPECT_NE(all.find(R"("msg":"line","n":24})"), std::string::npos);
}

TEST(LevelTest, ParseAndName) {
  const std::pair<const char*, Level> cases[] = {
      {"debug", Level::Debug}, {"WARN", Level::Warn},  {"warning", Level::Warn},
      {"Error", Level::Error}, {"info", Level::Info}, {"bogus", Level::Info}};
  for (const auto& [text, level] : cases) EXPECT_EQ(ParseLevel(text), level) << text;
  EXPECT_EQ(LevelName(Level::Debug), "DEBUG");
  EXPECT_EQ(LevelName(Level::Error), "ERROR");
}

}  // namespace
}  // namespace caldrix::log
