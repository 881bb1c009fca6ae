/*
 * Pins the exact output of the text helpers: FormatDuration, trimming, splitting, case-insensitive
 * comparison, hex, percent encoding, Quote and AppendJsonString, mostly as tables of input and
 * expected text.
 */
#include "core/text.hpp"

#include "core/url_escape.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace caldrix::text {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, MatchesGoDurationText) {
  // Durations under a microsecond print in ns and those under a second in µs or ms. Longer ones
  // print as h, m and s, keeping inner zero parts and dropping trailing fraction zeros. For
  // example, 3661001ms is 3600 s, 60 s and 1.001 s, hence 1h1m1.001s.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},          {999ns, "999ns"},       {1500ns, "1.5µs"},
      {150ms, "150ms"},     {1500ms, "1.5s"},       {10s, "10s"},
      {90s, "1m30s"},       {2min, "2m0s"},         {72h, "72h0m0s"},
      {-1500ms, "-1.5s"},   {3661001ms, "1h1m1.001s"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(TextTest, TrimSplitFold) {
  EXPECT_EQ(TrimSpace("  smb \t\n"), "smb");
  EXPECT_EQ(TrimSpace("   "), "");
  // Empty fields between adjacent separators are kept.
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(EqualFold("X-Client-Version", "x-client-version"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(UrlEscapeTest, PercentEncodeAndQueryEscape) {
  // keep lists extra bytes left unescaped besides the unreserved set, plus turns a space into +
  // instead of %20, and escapes use uppercase hex.
  const struct {
    std::string_view in, keep;
    bool plus;
    const char* want;
  } cases[] = {
      {"AZaz09-_.~", "", false, "AZaz09-_.~"},
      {"a b/c?d", "", false, "a%20b%2Fc%3Fd"},
      {"a b/c?d", "", true, "a+b%2Fc%3Fd"},
      {"team docs/50%", "/", false, "team%20docs/50%25"},
      {"\xc3\xa9\x01", "", true, "%C3%A9%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::PercentEncode(c.in, c.keep, c.plus), c.want) << c.in;
  EXPECT_EQ(url::QueryEscape("host/x?y z"), "host%2Fx%3Fy+z");
}

TEST(QuoteTest, EscapesLikeTheFormatVerb) {
  // Control bytes, DEL and bytes from 0x80 on become \x with two lowercase hex digits, while
  // quotes, backslashes, CR, LF and tab get backslash escapes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\r\n\t", "\"\\r\\n\\t\""},
      {std::string("\x00\x1f\x7f\xff", 4), "\"\\x00\\x1f\\x7f\\xff\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

}  // namespace
}  // namespace caldrix::text

namespace caldrix::text {
namespace {

// Log lines stay valid JSON whatever bytes a request carried.
TEST(JsonStringTest, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  // Each byte of an overlong, surrogate or out-of-range sequence becomes its own replacement
  // character.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff" "b", "\"a" + bad + "b\""},
      {"\xc3", "\"" + bad + "\""},                            // cut short
      {"\xc0\xaf", "\"" + bad + bad + "\""},                   // overlong '/'
      {"\xed\xa0\x80", "\"" + bad + bad + bad + "\""},          // a surrogate
      {"\xf4\x90\x80\x80", "\"" + bad + bad + bad + bad + "\""},  // above U+10FFFF
      {"q\"\n\x01", R"("q\"\n\u0001")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Every result must also parse as JSON, so a broken escape fails even if the expected text
    // shared the mistake.
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_FALSE(nlohmann::json::parse(out, nullptr, false).is_discarded()) << out;
  }
}

}  // namespace
}  // namespace caldrix::text
