// An idle headless client leaves libcurl (and the two dozen libraries it
// pulls in) unmapped until its first HTTP(S) call, which then works.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/http_client.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Maps(pid_t pid, const std::string& library) {
  return ReadFile("/proc/" + std::to_string(pid) + "/maps").find("/" + library) !=
         std::string::npos;
}

TEST(IdleLibrariesTest, LibcurlIsMappedOnlyByTheFirstHttpCall) {
  const std::string tmp = MakeTempDir();
  for (const char* sub : {"run", "config", "cache", "drives"}) {
    fs::create_directories(tmp + "/" + sub);
    fs::permissions(tmp + "/" + sub, fs::perms::owner_all);
  }
  const int port = FreePort();
  // Nothing listens there: the version gate's lookup fails at once and the
  // call takes the fallback path.
  const int closed = FreePort();
  const std::string out = tmp + "/out.txt";
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless"},
                           {{"TMPDIR", tmp},
                            {"DISPLAY", ""},
                            {"WAYLAND_DISPLAY", ""},
                            {"XDG_RUNTIME_DIR", tmp + "/run"},
                            {"XDG_CONFIG_HOME", tmp + "/config"},
                            {"XDG_CACHE_HOME", tmp + "/cache"},
                            {"CALDRIX_DRIVES_DIR", tmp + "/drives"},
                            {"CALDRIX_API_ADDR", "127.0.0.1:" + std::to_string(port)},
                            {"CALDRIX_COMPAT_URL", "https://127.0.0.1:" + std::to_string(closed)}},
                           out);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return PortAnswers(port); }, 30s)) << ReadFile(out);

  // The scan sees what the program linked; libcurl is not among it.
  EXPECT_TRUE(Maps(child.pid, "libc.so.6"));
  EXPECT_FALSE(Maps(child.pid, "libcurl.so"));

  const HttpReply reply = HttpCall(
      "POST", "http://127.0.0.1:" + std::to_string(port) + "/wdc/status",
      {"Host: localhost:" + std::to_string(port), "Origin: https://portal.example",
       "x-csa-version: 1.2.3", "Content-Type: application/json"},
      std::string("[]"));
  EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
  EXPECT_TRUE(Maps(child.pid, "libcurl.so"));
  // The lookup ran through libcurl and reached the closed port.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(out).find("Couldn't connect to server") !=
                                     std::string::npos; }, 10s))
      << ReadFile(out);

  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(child.pid, 30s), std::optional<int>(0)) << ReadFile(out);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace caldrix::testing
