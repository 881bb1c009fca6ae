/*
 * Tests for portal approval: PortalOrigin reduces a URL to a scheme, host and port origin or
 * refuses it, DetailDestinations lists each origin a request's details go to, and the
 * approved-portals list is parsed from text and read from a file only when that file passes
 * ownership and type checks. ApprovePortals combines that list, named by an environment variable,
 * with an asker coroutine. PortalQuestions keeps one open question per portal, shown and withdrawn
 * through callbacks, answered by the page, a timeout or the client ending. RunOn drives a
 * coroutine to completion so results can be checked directly.
 */
#include "requests/portal_approval.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "client/portal_questions.hpp"
#include "client/ui_types.hpp"

namespace caldrix::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Accepted origins are https only, with scheme and host lower-cased, port 443 dropped, other ports
// kept and path, query and fragment removed. Refused: user info, a backslash, a percent-escaped
// host, other schemes, an empty host, ports that are empty, zero, above 65535 or not digits, and
// IPv6 literals that are unclosed, not hex or followed by text.
TEST(PortalOriginTest, NamesTheServerThatIsCalled) {
  const struct {
    const char* url;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://Portal.Example.com/app?x=1", "https://portal.example.com"},
      {"HTTPS://portal.example.com:443", "https://portal.example.com"},
      {"https://portal.example.com#top", "https://portal.example.com"},
      {"https://127.0.0.1:8443/api", "https://127.0.0.1:8443"},
      {"https://[::1]:9000/x", "https://[::1]:9000"},
      {"https://[FE80::1]", "https://[fe80::1]"},
      {"https://portal.example.com?next=https://evil.test", "https://portal.example.com"},
      // A user name makes an address read as one host and call another.
      {"https://portal.example.com@evil.test/", nullptr},
      {"https://evil.test\\@portal.example.com", nullptr},
      {"https://ho%73t.example", nullptr},
      {"http://portal.example.com", nullptr},
      {"ftp://portal.example.com", nullptr},
      {"https://", nullptr},
      {"https:///path", nullptr},
      {"https://host:", nullptr},
      {"https://host:0", nullptr},
      {"https://host:65536", nullptr},
      {"https://host:44a", nullptr},
      {"https://[::1", nullptr},
      {"https://[zz::1]", nullptr},
      {"https://[::1]x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto origin = requests::PortalOrigin(c.url);
    if (c.want == nullptr) {
      EXPECT_FALSE(origin.has_value()) << *origin;
    } else {
      ASSERT_TRUE(origin.has_value()) << origin.error().Text();
      EXPECT_EQ(*origin, c.want);
    }
  }
}

// Builds a wdc request item with the given portal origin, share URL and share type.
records::Browser2ClientData WdcItem(const std::string& originUrl, const std::string& url,
                                   const std::string& sfType) {
  records::Browser2ClientWDCBody b;
  b.OriginUrl = originUrl;
  b.Url = url;
  b.SfType = sfType;
  records::Browser2ClientData d;
  d.Body = b;
  return d;
}

// A p2p item yields only its portal origin; a webdav share on another server adds that server's
// origin, the same origin in other case is not repeated, and a share of another type adds nothing.
TEST(PortalOriginTest, AWebDavShareOnAnotherServerIsADestinationToo) {
  records::Browser2ClientP2PBody p2p;
  p2p.OriginUrl = "https://portal.test/";
  p2p.Url = "https://elsewhere.test";  // not called with the details
  records::Browser2ClientData p2pItem;
  p2pItem.Body = p2p;
  const struct {
    std::string type;
    records::Browser2ClientData item;
    std::vector<std::string> want;
  } cases[] = {
      {"p2p", p2pItem, {"https://portal.test"}},
      {"wdc", WdcItem("https://portal.test", "https://files.test:8443/dav", "webdav"),
       {"https://portal.test", "https://files.test:8443"}},
      {"wdc", WdcItem("https://portal.test", "https://PORTAL.test/dav", "webdav"), {"https://portal.test"}},
      {"wdc", WdcItem("https://portal.test", "smb://files.test/share", "smb"), {"https://portal.test"}},
  };
  for (const auto& c : cases) {
    const auto got = requests::DetailDestinations(c.type, c.item);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // A share URL with user info fails the whole list.
  EXPECT_FALSE(requests::DetailDestinations("wdc", WdcItem("https://portal.test", "https://a@b.test/", "webdav")));
  // A body of the wrong kind for the request type also fails.
  EXPECT_FALSE(requests::DetailDestinations("p2p", WdcItem("https://portal.test", "https://f.test", "webdav")));
}

// Comment and blank lines are skipped, surrounding spaces and a carriage return are trimmed and a
// path is cut; lines without a scheme or with http are collected as bad lines instead of being
// dropped silently.
TEST(ApprovedPortalsTest, ParsesOriginsAndReportsWhatItCannotUse) {
  const auto list = requests::ParseApprovedPortals(
      "# portals of Example Corp\n"
      "\n"
      "  https://Portal.Example.com/login  \n"
      "https://127.0.0.1:8443\r\n"
      "portal.example.org\n"
      "http://plain.example\n");
  EXPECT_EQ(list.origins, (std::set<std::string>{"https://portal.example.com", "https://127.0.0.1:8443"}));
  EXPECT_EQ(list.badLines, (std::vector<std::string>{"portal.example.org", "http://plain.example"}));

  std::string many;
  // One entry more than kMaxApprovedListEntries is written, and the parse keeps exactly the
  // maximum.
  for (std::size_t i = 0; i <= requests::kMaxApprovedListEntries; ++i) many += "https://h" + std::to_string(i) + ".test\n";
  EXPECT_EQ(requests::ParseApprovedPortals(many).origins.size(), requests::kMaxApprovedListEntries);
}

class ApprovedPortalsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id, so concurrent runs get separate folders.
    dir_ = fs::temp_directory_path() / ("approved-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // chmod after writing sets the exact mode whatever the umask; the default 0644 leaves only the
  // owner able to write.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path dir_;
};

// An owned file with no group or other write bit is read, and a missing file is an empty list, not
// an error.
TEST_F(ApprovedPortalsFileTest, OnlyAFileTheUserOrRootControlsCounts) {
  const std::string good = Write("good", "https://portal.test\n");
  auto read = requests::ReadApprovedPortals(good);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->origins, std::set<std::string>{"https://portal.test"});
  read = requests::ReadApprovedPortals((dir_ / "missing").string());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->origins.empty());

  const std::string link = (dir_ / "link").string();
  fs::create_symlink(good, link);
  const std::string fifo = (dir_ / "fifo").string();
  // The FIFO has no writer; reading it must end in a refusal instead of waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const struct {
    std::string name, path, why;
  } refused[] = {
      {"symbolic link", link, ""},
      {"group-writable", Write("group", "https://portal.test\n", 0664), "writable by other users"},
      {"world-writable", Write("world", "https://portal.test\n", 0646), "writable by other users"},
      // Opened without blocking, though nobody writes to it.
      {"FIFO", fifo, "not a regular file"},
      {"too large", Write("large", std::string(requests::kMaxApprovedListBytes + 1, '#')), "larger than"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto r = requests::ReadApprovedPortals(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.why), std::string::npos) << r.error().Text();
  }
  // Changing a file's owner needs root, so the foreign-owner case runs only then.
  if (::geteuid() == 0) {
    const std::string other = Write("other", "https://portal.test\n");
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    const auto r = requests::ReadApprovedPortals(other);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("owned by another user"), std::string::npos) << r.error().Text();
  }
}

// Spawns the coroutine and runs the context until no work remains, then restarts it so the same
// context can serve the next call; an exception from the coroutine is rethrown in the completion
// handler.
template <typename T>
T RunOn(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  io.restart();
  return *out;
}

TEST_F(ApprovedPortalsFileTest, TheListApprovesAndTheUserIsAskedOnlyAboutTheRest) {
  ::setenv("CALDRIX_APPROVED_PORTALS_FILE", Write("list", "https://listed.test\n").c_str(), 1);
  asio::io_context io;
  std::vector<std::string> asked;
  // Makes an asker that records each origin it is asked about and returns the fixed answer.
  auto ask = [&](bool answer) -> requests::AskPortalApproval {
    return [&asked, answer](std::string origin) -> asio::awaitable<bool> {
      asked.push_back(origin);
      co_return answer;
    };
  };
  const std::vector<std::string> both{"https://listed.test", "https://other.test"};

  // Every origin is listed, so approval succeeds even with no asker.
  EXPECT_TRUE(RunOn(io, requests::ApprovePortals({"https://listed.test"}, nullptr, log::Logger())));
  EXPECT_TRUE(RunOn(io, requests::ApprovePortals(both, ask(true), log::Logger())));
  EXPECT_EQ(asked, std::vector<std::string>{"https://other.test"});

  // A refusing asker and an empty asker both fail, naming the first unlisted origin.
  for (const requests::AskPortalApproval& nobody : {ask(false), requests::AskPortalApproval()}) {
    const Status st = RunOn(io, requests::ApprovePortals(both, nobody, log::Logger()));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "portal https://other.test is not approved to use Caldrix Client");
  }
  ::unsetenv("CALDRIX_APPROVED_PORTALS_FILE");
}

// Records the id and origin of each question shown and each id withdrawn.
struct Shown {
  std::vector<std::pair<std::uint64_t, std::string>> shown;
  std::vector<std::uint64_t> withdrawn;
};

// Two requests for the same portal share one question: it is shown once, both get the page's
// answer, and nothing is withdrawn.
TEST(PortalQuestionsTest, OneQuestionPerPortalAnsweredByThePage) {
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    asio::io_context io;
    Shown seen;
    // Declared before construction so the show callback can reach Answer through the pointer it
    // captures by reference.
    std::unique_ptr<PortalQuestions> questions;
    questions = std::make_unique<PortalQuestions>(
        [&](std::uint64_t id, const std::string& origin) {
          seen.shown.emplace_back(id, origin);
          // The page answers later, after the second request has joined.
          asio::post(io, [&, id] { EXPECT_TRUE(questions->Answer(id, allow)); });
        },
        [&](std::uint64_t id) { seen.withdrawn.push_back(id); }, 10min);
    std::vector<bool> answers;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(io, questions->Ask("https://p.test", Done()),
                     [&](std::exception_ptr, bool a) { answers.push_back(a); });
    }
    io.run();
    EXPECT_EQ(answers, (std::vector<bool>{allow, allow}));
    ASSERT_EQ(seen.shown.size(), 1u);
    EXPECT_EQ(seen.shown[0].second, "https://p.test");
    EXPECT_TRUE(seen.withdrawn.empty());
    // Answered once: a second answer finds nothing open.
    EXPECT_FALSE(questions->Answer(seen.shown[0].first, true));
  }
}

// With a 50 ms limit and no answer the question ends as no and is withdrawn under the id it was
// shown with.
TEST(PortalQuestionsTest, UnansweredQuestionsCountAsNoAndAreWithdrawn) {
  asio::io_context io;
  Shown seen;
  PortalQuestions questions([&](std::uint64_t id, const std::string& o) { seen.shown.emplace_back(id, o); },
                            [&](std::uint64_t id) { seen.withdrawn.push_back(id); }, 50ms);
  EXPECT_FALSE(RunOn(io, questions.Ask("https://p.test", Done())));
  ASSERT_EQ(seen.shown.size(), 1u);
  EXPECT_EQ(seen.withdrawn, std::vector<std::uint64_t>{seen.shown[0].first});

  // The client ending answers no at once.
  PortalQuestions lasting([](std::uint64_t, const std::string&) {}, [](std::uint64_t) {}, 10min);
  Done ending;
  ending.Close();
  EXPECT_FALSE(RunOn(io, lasting.Ask("https://p.test", ending)));
}

// kMaxOpen questions for distinct portals fill the limit; poll runs only ready work, so each
// question stays open.
TEST(PortalQuestionsTest, APageCannotStackUpQuestionsWithoutEnd) {
  asio::io_context io;
  Shown seen;
  PortalQuestions questions([&](std::uint64_t id, const std::string& o) { seen.shown.emplace_back(id, o); },
                            [](std::uint64_t) {}, 10min);
  Done appDone;
  int ended = 0;
  for (std::size_t i = 0; i < PortalQuestions::kMaxOpen; ++i) {
    asio::co_spawn(io, questions.Ask("https://p" + std::to_string(i) + ".test", appDone),
                   [&](std::exception_ptr, bool) { ++ended; });
  }
  io.poll();
  EXPECT_EQ(seen.shown.size(), PortalQuestions::kMaxOpen);
  // One more is refused without being shown; the open ones stay.
  bool refused = true;
  // The extra request completes at once with false and is never shown.
  asio::co_spawn(io, questions.Ask("https://one-more.test", appDone),
                 [&](std::exception_ptr, bool a) { refused = !a; ++ended; });
  io.poll();
  EXPECT_TRUE(refused);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(seen.shown.size(), PortalQuestions::kMaxOpen);
  // Closing the shared Done ends every open question, so all kMaxOpen plus the refused one
  // complete.
  appDone.Close();
  io.run();
  EXPECT_EQ(ended, static_cast<int>(PortalQuestions::kMaxOpen) + 1);
}

// Stored portals are reduced to origins, duplicates merged and unusable strings dropped; null is
// an empty list, while a non-array or an array holding a non-string fails the whole decode.
TEST(SettingsApprovedPortalsTest, ReadInOriginFormAndBounded) {
  nlohmann::json many = nlohmann::json::array();
  for (std::size_t i = 0; i < kMaxRememberedPortals + 3; ++i) many.push_back("https://h" + std::to_string(i) + ".test");
  const struct {
    nlohmann::json approved;
    std::optional<std::vector<std::string>> want;  // nullopt: refused
  } cases[] = {
      {nlohmann::json::array({"https://A.test/x", "https://a.test", "bogus", "http://b.test"}),
       std::vector<std::string>{"https://a.test"}},
      {nullptr, std::vector<std::string>{}},
      {"https://a.test", std::nullopt},
      {nlohmann::json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.approved.dump());
    const auto s = DecodeSettings({{"theme", "caldrix"}, {"approvedPortals", c.approved}});
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (s) {
      EXPECT_EQ(s->ApprovedPortals, *c.want);
    }
  }
  // kMaxRememberedPortals + 3 entries are cut to the maximum with the last given entry still last,
  // and encoding writes no more than the maximum.
  const auto s = DecodeSettings({{"approvedPortals", many}});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->ApprovedPortals.size(), kMaxRememberedPortals);
  EXPECT_EQ(s->ApprovedPortals.back(), "https://h" + std::to_string(kMaxRememberedPortals + 2) + ".test");
  EXPECT_EQ(ToJson(*s)["approvedPortals"].size(), kMaxRememberedPortals);
}

}  // namespace
}  // namespace caldrix::client
