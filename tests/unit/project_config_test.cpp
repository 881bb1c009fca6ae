/*
 * Checks the client's project settings reader and its bundled third-party notice.
 * ParseProjectConfig takes a JSON document plus a fallback docs address and returns a result that
 * converts to true on success. Members of the wrong JSON type are left empty rather than failing
 * the parse; only broken JSON or a non-object document fails. The notice tests pin its heading,
 * its bullet lines and its exact closing sentence.
 */
#include <gtest/gtest.h>

#include "client/app.hpp"

namespace caldrix::client {
namespace {

TEST(ProjectConfigTest, CarriedDocumentGivesNameVersionAndDefaultDocs) {
  auto cfg = ParseProjectConfig(ProjectConfigDocument(), "https://docs.example/docs");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->appName, "Caldrix Client");
  EXPECT_EQ(cfg->appVersion, "3.0.2");
  EXPECT_EQ(cfg->docs, "https://docs.example/docs");
  // The carried document uses CRLF line endings, and this check keeps that fact in view.
  EXPECT_NE(ProjectConfigDocument().find("\r\n"), std::string::npos);
}

TEST(ProjectConfigTest, ValuesOfWrongShapeAreLeftEmpty) {
  struct Case {
    const char* doc;
    const char* name;
    const char* version;
    const char* docs;
  };
  // Each case gives the document, then the expected name, version and docs. The name must be a
  // string, and the version must be a string under an "info" object. The fallback "d" is kept
  // unless "docs" is itself a string.
  const Case cases[] = {
      {R"({"name":5,"info":{"productVersion":"1"}})", "", "1", "d"},
      {R"({"name":"n","info":"3.0.2"})", "n", "", "d"},
      {R"({"name":"n","info":{"productVersion":3}})", "n", "", "d"},
      {R"({"docs":"https://x/docs"})", "", "", "https://x/docs"},
      {R"({"docs":7})", "", "", "d"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseProjectConfig(c.doc, "d");
    ASSERT_TRUE(cfg) << c.doc;
    EXPECT_EQ(cfg->appName, c.name) << c.doc;
    EXPECT_EQ(cfg->appVersion, c.version) << c.doc;
    EXPECT_EQ(cfg->docs, c.docs) << c.doc;
  }
  // Unlike wrong-typed members, malformed JSON and a top-level array make the whole result fail.
  EXPECT_FALSE(ParseProjectConfig("{broken", "d"));
  EXPECT_FALSE(ParseProjectConfig("[1]", "d"));
}

TEST(ComponentsNoticeTest, HeadingUnderlinedAndClosingLine) {
  const std::string& n = ComponentsNotice();
  EXPECT_EQ(n.rfind("THIRD PARTY COMPONENTS NOTICE\r\n=============================\r\n\r\n", 0),
            0u);
  EXPECT_NE(n.find("This application uses the following open-source components:"),
            std::string::npos);
  // Every component line begins with the same three-byte mark followed by a space.
  EXPECT_NE(n.find("\xE2\x80\xA2 Boost"), std::string::npos);
  // Everything the program carries or starts is named.
  for (const char* component : {"Boost", "OpenSSL", "JSON for Modern C++", "libcurl", "GTK 3", "WebKitGTK",
                                "Preact", "Montserrat", "rclone", "GNU C++ Library"}) {
    EXPECT_NE(n.find(std::string("\xE2\x80\xA2 ") + component), std::string::npos) << component;
  }
  const std::string last = "All trademarks and copyrights belong to their respective owners.";
  // The notice must end exactly on this sentence, with no trailing line break; substr would throw
  // if the notice were shorter than the sentence.
  EXPECT_EQ(n.substr(n.size() - last.size()), last);
}

}  // namespace
}  // namespace caldrix::client
