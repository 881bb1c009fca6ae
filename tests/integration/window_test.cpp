#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/process.hpp"

namespace caldrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::optional<json> FindEvent(const std::string& path, const std::string& name) {
  for (const auto& l : ReadJsonLines(path)) {
    if (l.value("event", "") == name) return l;
  }
  return std::nullopt;
}

// The full path of a program on PATH; posix_spawn does not search.
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// Every mapped file of `pid` whose path names one of `parts`.
std::vector<std::string> MappedFiles(pid_t pid, const std::vector<std::string>& parts) {
  std::vector<std::string> found;
  std::istringstream maps(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    for (const auto& part : parts) {
      if (line.find(part) != std::string::npos) found.push_back(line.substr(line.rfind(' ') + 1));
    }
  }
  return found;
}

const std::vector<std::string> kToolkit = {"libgtk-3", "libgdk-3", "libwebkit2gtk",
                                           "libjavascriptcoregtk", "libcaldrix_window"};

// Never signal a pid that is not a started child (-1 would mean every process).
void Stop(pid_t pid) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    WaitExit(pid, 10s);
  }
}

// An X server of the test's own, on a display number nobody else uses.
class XvfbServer {
 public:
  XvfbServer(const std::string& dir) {
    for (int n = 90 + ::getpid() % 100; n < 400 && pid_ < 0; ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      display_ = ":" + std::to_string(n);
      const std::string xvfb = Which("Xvfb");
      if (xvfb.empty()) return;
      pid_ = Spawn({xvfb, display_, "-screen", "0", "1024x700x24", "-nolisten", "tcp"}, {},
                   dir + "/xvfb.txt")
                 .pid;
      if (pid_ <= 0) return;
      if (!WaitUntil([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 10s)) {
        Stop(pid_);
        pid_ = -1;
      }
    }
  }
  ~XvfbServer() { Stop(pid_); }
  bool Running() const { return pid_ > 0; }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ::mkdir((tmp_ + "/run").c_str(), 0700); }
  void TearDown() override { fs::remove_all(tmp_); }
  std::map<std::string, std::string> Env(const std::string& display) const {
    return {{"TMPDIR", tmp_},
            // A port of its own: a client that cannot listen ends, and tests run side by side.
            {"CALDRIX_API_ADDR", "127.0.0.1:" + std::to_string(port_)},
            {"DISPLAY", display},
            {"WAYLAND_DISPLAY", ""},
            {"XDG_RUNTIME_DIR", tmp_ + "/run"},
            {"XDG_CONFIG_HOME", tmp_ + "/config"},
            {"XDG_CACHE_HOME", tmp_ + "/cache"},
            // Under the sanitizer build: toolkit allocations kept until exit are not
            // ours. GCC 12's leak checker crashes reading the dynamic TLS of
            // libraries opened with dlopen (the window module and the toolkit)
            // on this glibc, so thread-local storage is not scanned there.
            {"LSAN_OPTIONS", "use_tls=0:suppressions=" CALDRIX_LSAN_SUPPRESSIONS}};
  }
  // Runs the program (no arguments) to its end: exit status and output.
  std::pair<std::optional<int>, std::string> RunToEnd(const std::string& program,
                                                      const std::string& display) const {
    const std::string out = tmp_ + "/out.txt";
    const auto child = Spawn({program}, Env(display), out);
    if (child.pid <= 0) return {std::nullopt, "not started"};
    const auto status = WaitExit(child.pid, 20s);
    return {status, ReadFile(out)};
  }
  std::string tmp_ = MakeTempDir();
  int port_ = FreePort();
};

TEST_F(WindowTest, WithoutADisplayItSaysHowToRunHeadless) {
  const auto [status, text] = RunToEnd(CALDRIX_CLIENT_BIN, "");
  ASSERT_TRUE(status.has_value()) << text;
  EXPECT_NE(*status, 0);
  EXPECT_NE(text.find("no display found"), std::string::npos) << text;
  EXPECT_NE(text.find("--headless"), std::string::npos) << text;
  EXPECT_EQ(text.find("Gtk-WARNING"), std::string::npos) << text;
}

TEST_F(WindowTest, PageTalksToTheAppAndASecondLaunchIsHandedOver) {
  ::mkdir((tmp_ + "/run").c_str(), 0700);
  XvfbServer x(tmp_);
  ASSERT_TRUE(x.Running()) << ReadFile(tmp_ + "/xvfb.txt");
  const std::string events = tmp_ + "/events.jsonl";
  const std::string out = tmp_ + "/client.txt";
  const auto client = Spawn({CALDRIX_CLIENT_BIN, "--events=" + events}, Env(x.Display()), out);
  ASSERT_GT(client.pid, 0);

  // The page loaded from the carried assets and said "ui-ready": the app
  // answers with its capabilities and the start-up phases.
  ASSERT_TRUE(WaitUntil([&] { return FindEvent(events, "phase").has_value(); }, 60s))
      << ReadFile(out) << ReadFile(events);
  EXPECT_EQ(FindEvent(events, "capabilities")->at("values")[0]["os"], "linux");
  // The window runs from its module.
  EXPECT_FALSE(MappedFiles(client.pid, {"libcaldrix_window.so"}).empty());

  // The page's own bound calls came back with results.
  bool appInfo = false, os = false;
  for (const auto& l : ReadJsonLines(events)) {
    if (!l.contains("result") || !l.value("ok", false)) continue;
    const json& v = l["value"];
    if (v.is_object() && v.value("name", "") == "Caldrix Client") appInfo = true;
    if (v == "linux") os = true;
  }
  EXPECT_TRUE(appInfo) << ReadFile(events);
  EXPECT_TRUE(os) << ReadFile(events);

#ifdef CALDRIX_SCREENSHOT
  std::this_thread::sleep_for(2s);  // let the start-up animation settle for the picture
  const auto shot = Spawn({Which("import"), "-display", x.Display(), "-window", "root", CALDRIX_SCREENSHOT},
                          {}, tmp_ + "/import.txt");
  if (shot.pid > 0) WaitExit(shot.pid, 30s);
#endif

  // A second launch hands over its arguments and ends.
  const auto second =
      Spawn({CALDRIX_CLIENT_BIN, "--from-second-launch"}, Env(x.Display()), tmp_ + "/second.txt");
  const auto secondStatus = WaitExit(second.pid, 30s);
  ASSERT_TRUE(secondStatus.has_value());
  EXPECT_EQ(*secondStatus, 0) << ReadFile(tmp_ + "/second.txt");
  ASSERT_TRUE(WaitUntil([&] { return FindEvent(events, "launchArgs").has_value(); }, 20s))
      << ReadFile(events);
  EXPECT_EQ(FindEvent(events, "launchArgs")->at("values"), json::parse(R"([["--from-second-launch"]])"));

  ASSERT_GT(client.pid, 0);
  ASSERT_EQ(::kill(client.pid, SIGTERM), 0);
  const auto status = WaitExit(client.pid, 30s);
  ASSERT_TRUE(status.has_value()) << "client did not stop";
  EXPECT_EQ(*status, 0);
  const std::string text = ReadFile(out);
  EXPECT_NE(text.find("Shutdown complete."), std::string::npos) << text;
}

TEST_F(WindowTest, HeadlessNeverLoadsTheToolkit) {
  const int port = port_;
  auto env = Env("");
  const std::string out = tmp_ + "/out.txt";
  const auto child = Spawn({CALDRIX_CLIENT_BIN, "--headless"}, env, out);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(WaitUntil([&] { return PortAnswers(port); }, 30s)) << ReadFile(out);
  // Libraries the program needs are mapped before main: the set is complete.
  EXPECT_FALSE(MappedFiles(child.pid, {"libc.so"}).empty());
  EXPECT_EQ(MappedFiles(child.pid, kToolkit), std::vector<std::string>{});
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(child.pid, 30s), std::optional<int>(0)) << ReadFile(out);
}

TEST_F(WindowTest, WithoutItsWindowModuleItSaysHowToRunHeadless) {
  // A copy of the program in a folder of its own, without the module beside it.
  const fs::path bin = fs::path(tmp_) / "bin";
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_hard_link(CALDRIX_CLIENT_BIN, bin / "caldrix_client", ec);
  if (ec) fs::copy_file(CALDRIX_CLIENT_BIN, bin / "caldrix_client");
  const auto [status, text] = RunToEnd((bin / "caldrix_client").string(), ":9999");
  ASSERT_TRUE(status.has_value()) << text;
  EXPECT_EQ(*status, 2);
  EXPECT_NE(text.find("cannot load the window"), std::string::npos) << text;
  EXPECT_NE(text.find("libcaldrix_window.so"), std::string::npos) << text;
  EXPECT_NE(text.find("--headless"), std::string::npos) << text;
}

}  // namespace
}  // namespace caldrix::testing
