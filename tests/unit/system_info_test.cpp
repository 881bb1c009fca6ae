/*
 * Checks CommonSystemInfo against one filled Sample. ToJSON writes indented snake_case keys that
 * FromJSON reads back into an equal record, and an empty adapter list becomes null. Bad input
 * leaves the record as it was, IsEmpty looks at OS fields only, and Print gives a fixed aligned
 * layout.
 */
#include "osmanager/system_info.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace caldrix::osmanager {
namespace {

CommonSystemInfo Sample() {
  CommonSystemInfo s;
  s.OSName = "Debian GNU/Linux 12 (bookworm)";
  s.OSVersion = "12";
  s.OSBuild = "6.1.0";
  s.OSArch = "x86_64";
  s.OSLastBoot = "20261216065211.000000+000";
  s.OSUUUID = "4c4c4544-0000";
  s.Username = "alice";
  s.Domain = "corp.example";
  s.PartOfDomain = true;
  s.Network = {{"192.0.2.7", "eth0"}};
  return s;
}

TEST(CommonSystemInfoTest, JsonIsIndentedSnakeCaseAndRoundTrips) {
  auto text = Sample().ToJSON();
  ASSERT_TRUE(text);
  // An rfind from position 0 is a prefix check: it confirms the two-space indent, os_name first
  // and os_version next.
  EXPECT_EQ(text->rfind("{\n  \"os_name\": \"Debian GNU/Linux 12 (bookworm)\",\n  \"os_version\"", 0),
            0u);
  EXPECT_NE(text->find("\"part_of_domain\": true"), std::string::npos);
  CommonSystemInfo back;
  ASSERT_TRUE(back.FromJSON(*text));
  EXPECT_EQ(back, Sample());
}

TEST(CommonSystemInfoTest, NoAdaptersIsNullNotAnEmptyList) {
  CommonSystemInfo s = Sample();
  s.Network.clear();
  auto text = s.ToJSON();
  ASSERT_TRUE(text);
  // The list is written as null, not []; FromJSON reads it back as an empty list, so the round
  // trip still compares equal.
  EXPECT_TRUE(nlohmann::json::parse(*text).at("network").is_null()) << *text;
  EXPECT_TRUE(nlohmann::json::parse(*Sample().ToJSON()).at("network").is_array());
  CommonSystemInfo back;
  ASSERT_TRUE(back.FromJSON(*text));
  EXPECT_EQ(back, s);
}

TEST(CommonSystemInfoTest, FromJSONRefusesBadInputAndKeepsRecord) {
  CommonSystemInfo s = Sample();
  EXPECT_FALSE(s.FromJSON("{not json"));
  // A parse error and a wrong value type both fail, and neither changes any field.
  EXPECT_FALSE(s.FromJSON(R"({"os_name": 5})"));
  EXPECT_EQ(s, Sample());
}

TEST(CommonSystemInfoTest, IsEmptyLooksOnlyAtOsFields) {
  CommonSystemInfo s;
  s.Username = "alice";
  s.PartOfDomain = true;
  s.Network = {{"1.2.3.4", "x"}};
  EXPECT_TRUE(s.IsEmpty());
  s.OSLastBoot = "x";
  EXPECT_FALSE(s.IsEmpty());
}

TEST(CommonSystemInfoTest, PrintLayout) {
  std::ostringstream out;
  Sample().Print(out);
  // Network is not printed.
  EXPECT_EQ(out.str(),
            "=== System Information ===\n"
            "OS Name       : Debian GNU/Linux 12 (bookworm)\n"
            "OS Version    : 12\n"
            "OS Build      : 6.1.0\n"
            "Architecture  : x86_64\n"
            "Last Boot     : 20261216065211.000000+000\n"
            "OS UUID       : 4c4c4544-0000\n"
            "Username      : alice\n"
            "Domain        : corp.example\n"
            "Part of Domain: true\n"
            "===============================\n");
}

}  // namespace
}  // namespace caldrix::osmanager
