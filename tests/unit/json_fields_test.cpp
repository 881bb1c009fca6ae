/*
 * Tests JsonFieldReader, which reads typed fields from a JSON object by name. An exact name is
 * preferred over other letter cases, and null counts as absent. A value of the wrong type leaves
 * the target untouched and records a mismatch. Only the first failure is kept: every later read is
 * skipped, and Finish reports the kept failure through the callback given at construction. Spelled
 * is that callback here, turning a mismatch into pipe-separated text so one string checks every
 * reported part.
 */
#include "core/json_fields.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace caldrix {
namespace {

using nlohmann::json;

// Spells out everything a reader reports, so each case can check it all.
std::string Spelled(const JsonMismatch& m) {
  // The array is indexed by the enum value of m.want, so its entries must follow that enum's
  // order.
  static constexpr const char* kWants[] = {"object", "string",  "integer", "unsigned",
                                           "bool",   "strings", "array"};
  return std::string(m.record) + "|" + std::string(m.field) + "|" +
         kWants[static_cast<int>(m.want)] + "|" + std::string(m.got) + (m.inList ? "|in list" : "");
}

std::string FailureOf(const JsonFieldReader& r) {
  auto st = r.Finish();
  // An empty string stands for a reading that ended without failure.
  return st ? "" : st.error().Text();
}

TEST(JsonFieldReaderTest, ExactNameWinsOtherCasesMatchAndNullIsAbsent) {
  const struct {
    const char* object;
    const char* want;  // what String("name") leaves in a field that held "before"
  } cases[] = {
      {R"({"name":"exact"})", "exact"},
      {R"({"NAME":"upper"})", "upper"},
      {R"({"NAME":"upper","name":"exact","nAmE":"mixed"})", "exact"},
      {R"({"name":null})", "before"},
      {R"({"NAME":null})", "before"},
      {R"({"other":"x"})", "before"},
      {R"({"names":"x","nam":"y"})", "before"},
      {"null", "before"},
  };
  for (const auto& c : cases) {
    const json j = json::parse(c.object);
    JsonFieldReader r(j, "Rec", Spelled);
    std::string out = "before";
    r.String("name", out);
    EXPECT_EQ(out, c.want) << c.object;
    EXPECT_EQ(FailureOf(r), "") << c.object;
  }
}

TEST(JsonFieldReaderTest, EachReadTakesItsTypeAndRefusesOthers) {
  enum Read { kString, kInt, kUint, kBool, kOptionalBool, kStrings };
  const struct {
    Read read;
    const char* value;
    const char* read_as;  // the field afterwards, as JSON
    const char* failure;  // empty: accepted
  } cases[] = {
      {kString, R"("a")", R"("a")", ""},
      {kString, "5", R"("")", "Rec|v|string|number"},
      {kString, "true", R"("")", "Rec|v|string|bool"},
      {kInt, "-9223372036854775808", "-9223372036854775808", ""},
      {kInt, "9223372036854775807", "9223372036854775807", ""},
      {kInt, "9223372036854775808", "0", "Rec|v|integer|number"},
      {kInt, "1.5", "0", "Rec|v|integer|number"},
      {kInt, R"("1")", "0", "Rec|v|integer|string"},
      {kUint, "18446744073709551615", "18446744073709551615", ""},
      {kUint, "0", "0", ""},
      {kUint, "-1", "7", "Rec|v|unsigned|number"},
      {kUint, "2.0", "7", "Rec|v|unsigned|number"},
      {kBool, "true", "true", ""},
      {kBool, R"("true")", "false", "Rec|v|bool|string"},
      {kBool, "1", "false", "Rec|v|bool|number"},
      {kOptionalBool, "false", "false", ""},
      {kOptionalBool, "0", "null", "Rec|v|bool|number"},
      {kStrings, R"(["a","b"])", R"(["a","b"])", ""},
      {kStrings, "[]", "[]", ""},
      {kStrings, R"("a")", R"(["old"])", "Rec|v|strings|string"},
      {kStrings, R"(["a",{}])", R"(["old"])", "Rec|v|strings|object|in list"},
      {kStrings, R"(["a",null])", R"(["old"])", "Rec|v|strings|null|in list"},
  };
  for (const auto& c : cases) {
    const json j = json::parse(std::string(R"({"v":)") + c.value + "}");
    JsonFieldReader r(j, "Rec", Spelled);
    json got;
    switch (c.read) {
      case kString: {
        std::string v;
        r.String("v", v);
        got = v;
        break;
      }
      case kInt: {
        std::int64_t v = 0;
        r.Int("v", v);
        got = v;
        break;
      }
      case kUint: {
        std::uint64_t v = 7;
        r.Uint("v", v);
        got = v;
        break;
      }
      case kBool: {
        bool v = false;
        r.Bool("v", v);
        got = v;
        break;
      }
      case kOptionalBool: {
        std::optional<bool> v;
        r.Bool("v", v);
        // An empty optional leaves got as JSON null, matching "null".
        if (v) got = *v;
        break;
      }
      case kStrings: {
        std::vector<std::string> v{"old"};
        r.StringList("v", v);
        got = v;
        break;
      }
    }
    EXPECT_EQ(got, json::parse(c.read_as)) << c.value;
    EXPECT_EQ(FailureOf(r), c.failure) << c.value;
  }
}

TEST(JsonFieldReaderTest, FirstFailureIsKeptAndEndsTheReading) {
  const json j = json::parse(R"({"a":1,"b":"text","c":true,"raw":[1],"list":[1]})");
  JsonFieldReader r(j, "Rec", Spelled);
  std::string a, b = "before";
  bool c = false;
  std::string raw;
  std::vector<int> list;
  // "a" holds a number, so this first read fails and every read after it is skipped, even valid
  // ones: b stays "before", raw and list stay empty, and c stays false.
  r.String("a", a);
  r.String("b", b);
  r.String("c", b);
  r.Raw("raw", raw);
  r.List<int>("list", list, [](const json& e) -> Result<int> { return e.get<int>(); });
  r.Bool("c", c);
  EXPECT_FALSE(r.ok());
  // After a failure Read yields nullptr, while Find still locates the field.
  EXPECT_EQ(r.Read("b"), nullptr);
  EXPECT_NE(r.Find("b"), nullptr);
  EXPECT_EQ(b, "before");
  EXPECT_EQ(raw, "");
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(c);
  EXPECT_EQ(FailureOf(r), "Rec|a|string|number");
}

TEST(JsonFieldReaderTest, ARecordThatIsNoObjectFailsAtOnce) {
  for (const char* text : {"[]", "5", R"("x")", "true"}) {
    const json j = json::parse(text);
    JsonFieldReader r(j, "Rec", Spelled);
    // A record that is not an object fails in the constructor, with an empty field name, "object"
    // wanted and the record's own kind.
    EXPECT_EQ(FailureOf(r), "Rec||object|" + std::string(JsonKind(j))) << text;
  }
}

TEST(JsonFieldReaderTest, ListsNameTheFieldOfAFailedElementAndRawKeepsTheText) {
  const json j = json::parse(R"({"List":[1,2,3],"bad":[1,"x"],"flat":5,"raw":{"k":[1,"\u00e9"]}})");
  const auto decode = [](const json& e) -> Result<int> {
    if (!e.is_number_integer()) return Fail("not a number");
    return e.get<int>();
  };
  std::vector<int> list;
  std::string raw;
  {
    JsonFieldReader r(j, "Rec", Spelled);
    // "list" finds the key "List" by case-insensitive match.
    r.List<int>("list", list, decode);
    r.Raw("raw", raw);
    EXPECT_EQ(FailureOf(r), "");
  }
  EXPECT_EQ(list, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(raw, R"({"k":[1,"é"]})");
  {
    JsonFieldReader r(j, "Rec", Spelled);
    r.List<int>("bad", list, decode);
    // A decoder failure is reported as "field \"bad\": " plus the decoder's message, not through
    // Spelled.
    EXPECT_EQ(FailureOf(r), "field \"bad\": not a number");
  }
  {
    JsonFieldReader r(j, "Rec", Spelled);
    r.List<int>("flat", list, decode);
    EXPECT_EQ(FailureOf(r), "Rec|flat|array|number");
  }
  // The failed reads left the list from the first reading unchanged.
  EXPECT_EQ(list, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace caldrix
