/*
 * Runs table tests for version comparison and range checks, the compatibility URL, decoding of the
 * compatibility JSON, loopback-only listen addresses and request IDs. Each comparison case is also
 * checked with its arguments swapped.
 */
#include <gtest/gtest.h>

#include <set>

#include "api/compatibility.hpp"
#include "api/listen_address.hpp"
#include "api/server_core.hpp"
#include "api/version.hpp"

namespace caldrix::api {
namespace {

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"3.0.2", "3.0.2", 0},
      {"3.0.2", "3.0.2.0", 0},
      {"3.0.2.0.0", "3.0.2", 0},
      {"3.10", "3.9", 1},
      {"3.9", "3.10", -1},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"1", "", 1},
      {"3.0.x", "3.0.0", 0},       // a non-number counts as 0
      {"3.0.1x", "3.0.0", 0},
      {"+3.1", "3.1", 0},          // optional sign
      {"-1", "0", -1},
      {"3.-2", "3.0", -1},
      {"+", "0", 0},
      {"99999999999999999999", "9223372036854775807", 0},  // clamped to the 64-bit limit
      {"-99999999999999999999", "-9223372036854775808", 0},
      {"99999999999999999999", "9223372036854775806", 1},
      {"1..2", "1.0.2", 0},
      {" 1", "1", -1},             // a space makes it not a number
      {"4", "3.99.99", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must return the negated result, which also checks a want of 0 in both
    // orders.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(IsVersionInRange, Table) {
  struct Case {
    const char* version;
    const char* min;
    const char* max;
    bool want;
  };
  // Both bounds compare like versions, so "" acts as 0. An empty max admits only versions equal to
  // 0, such as "0" within ["", ""].
  const Case cases[] = {
      {"3.0.2", "3.0.0", "3.0.9", true},
      {"3.0.0", "3.0.0", "3.0.9", true},    // bounds are inclusive
      {"3.0.9", "3.0.0", "3.0.9", true},
      {"3.1", "3.0.0", "3.0.9", false},
      {"2.9.9", "3.0.0", "3.0.9", false},
      {"3.0.2", "", "3.0.9", true},         // a missing min restricts nothing
      {"3.0.2", "3.0.0", "", false},        // a missing max refuses every version above 0
      {"0", "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isVersionInRange(c.version, c.min, c.max), c.want)
        << c.version << " in [" << c.min << ", " << c.max << "]";
  }
}

TEST(CompatibilityURL, EscapesTheVersionAsOneSegment) {
  struct Case {
    const char* base;
    const char* version;
    const char* want;
  };
  // A trailing slash on the base gives the same URL. Space, slash, ?, # and % are percent-encoded,
  // while the sub-delimiters, ~, _ and - stay literal. Non-ASCII is encoded byte by byte. "." and
  // ".." are encoded whole because they are exact dot segments, but "..." is not one and stays as
  // is.
  const Case cases[] = {
      {"https://h", "3.0.2", "https://h/api/compatibility/caldrix-adc/3.0.2"},
      {"https://h/", "3.0.2", "https://h/api/compatibility/caldrix-adc/3.0.2"},
      {"https://h", "1 2/3?x#y%", "https://h/api/compatibility/caldrix-adc/1%202%2F3%3Fx%23y%25"},
      {"https://h", "a+b:c@d=e;f,g$h&i~_-", "https://h/api/compatibility/caldrix-adc/a+b:c@d=e;f,g$h&i~_-"},
      {"https://h", "é", "https://h/api/compatibility/caldrix-adc/%C3%A9"},
      // Dot segments would be resolved away and name another address.
      {"https://h", "..", "https://h/api/compatibility/caldrix-adc/%2E%2E"},
      {"https://h", ".", "https://h/api/compatibility/caldrix-adc/%2E"},
      {"https://h", "...", "https://h/api/compatibility/caldrix-adc/..."},
      {"https://h", "../x", "https://h/api/compatibility/caldrix-adc/..%2Fx"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompatibilityURL(c.base, c.version), c.want) << c.version;
}

TEST(DecodeCompatibilityResponse, Table) {
  struct Case {
    const char* body;
    bool ok;
    const char* min;
    const char* max;
  };
  // Key matching ignores case, unknown keys like "files" are ignored, and a missing key yields "".
  // "null" decodes to an empty result, while a number value, an array or non-JSON input is
  // refused.
  const Case cases[] = {
      {R"({"files":["a"],"min":"3.0.0","max":"3.0.9"})", true, "3.0.0", "3.0.9"},
      {R"({"MIN":"1","Max":"2"})", true, "1", "2"},  // keys without regard to case
      {R"({"min":"1"})", true, "1", ""},
      {"null", true, "", ""},
      {R"({"min":3})", false, "", ""},
      {R"([])", false, "", ""},
      {"<html>", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeCompatibilityResponse(c.body);
    // ASSERT stops the case before r is dereferenced when presence differs from the expectation.
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->Min, c.min);
      EXPECT_EQ(r->Max, c.max);
    }
  }
}

TEST(ResolveListenAddress, OnlyLoopback) {
  struct Case {
    const char* addr;
    bool ok;
    const char* ip;
    int port;
  };
  const Case cases[] = {
      {"localhost:12345", true, "127.0.0.1", 12345},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"127.3.4.5:80", true, "127.3.4.5", 80},
      {"[::1]:8080", true, "::1", 8080},
      {"0.0.0.0:12345", false, "", 0},
      {":12345", false, "", 0},
      {"[::]:12345", false, "", 0},
      {"192.168.1.10:12345", false, "", 0},
      {"10.0.0.1:12345", false, "", 0},
      {"somehost:12345", false, "", 0},  // never looked up
      {"localhost", false, "", 0},
      {"localhost:99999", false, "", 0},
      {"localhost:12a", false, "", 0},
      {"::1:80", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = ResolveListenAddress(c.addr);
    // The error text is appended only when the call failed, since error() needs a failed result.
    ASSERT_EQ(r.has_value(), c.ok) << c.addr << (r ? "" : ": " + r.error().Text());
    if (r) {
      EXPECT_EQ(r->ip, c.ip) << c.addr;
      EXPECT_EQ(r->port, c.port) << c.addr;
    }
  }
}

TEST(NewRequestUUID, SixtyFourHexDigitsAndNeverRepeated) {
  std::set<std::string> seen;
  // Across 10000 calls, each ID must be 64 lowercase hex digits, and the set's insert result
  // catches any repeat.
  for (int i = 0; i < 10000; ++i) {
    const std::string id = NewRequestUUID();
    ASSERT_EQ(id.size(), 64u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

}  // namespace
}  // namespace caldrix::api
