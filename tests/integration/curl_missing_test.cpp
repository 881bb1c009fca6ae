// Every HTTP(S) caller of the client when libcurl cannot be opened: each
// call fails with the reason, nothing crashes. Its own program, because the
// library is opened once per process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "api/compatibility.hpp"
#include "curlload/curl_lib.hpp"
#include "portal/portal_client.hpp"
#include "rclonerc/rc_http.hpp"
#include "support/run_sync.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CurlMissingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/caldrix-curl-missing-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A real path in a real folder, with no file at it.
    missing_ = dir_ + "/libcurl.so.4";
    ASSERT_FALSE(fs::exists(missing_));
    curl::UseLibraryFile(missing_);
    // No client certificate from the machine running the tests.
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The loader's text: the reason from the loader, naming the file.
  static void ExpectLoadError(const std::string& text, const std::string& prefix) {
    EXPECT_TRUE(text.starts_with(prefix + "cannot load libcurl (" + missing_)) << text;
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("): HTTP calls are not available")) << text;
  }

  static inline std::string dir_;
  static inline std::string missing_;
};

TEST_F(CurlMissingTest, PortalCallsFailWithTheReason) {
  auto client = portal::Client::NewClient("production", log::Logger(), "3.0.2",
                                                 portal::Timings{200ms, {}});
  ASSERT_TRUE(client) << client.error().Text();
  // Twice: the first failure stays the answer, the client stays usable.
  for (int i = 0; i < 2; ++i) {
    auto r = RunSync((*client)->SendRequestToURL("GET", "https://127.0.0.1:9/x", std::monostate{},
                                                 {}, "application/json"));
    ASSERT_FALSE(r);
    ExpectLoadError(r.error().Text(), "error creating request: ");
  }
  EXPECT_TRUE((*client)->Close());
}

TEST_F(CurlMissingTest, CompatibilityLookupsAndDaemonCallsFailWithTheReason) {
  auto compat = api::FetchCompatibility({"https://127.0.0.1:9", "", "", 200ms}, "1.0.0");
  ASSERT_FALSE(compat);
  ExpectLoadError(compat.error().Text(), "failed to call compatibility API: ");

  auto rc = rclonerc::PostJson("http://127.0.0.1:9/core/version", "u", "p", "{}", 200ms);
  ASSERT_FALSE(rc);
  ExpectLoadError(rc.error().Text(), "Post \"http://127.0.0.1:9/core/version\": ");
}

}  // namespace
}  // namespace caldrix::testing
