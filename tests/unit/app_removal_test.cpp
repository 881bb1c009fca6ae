/*
 * Tests the client App's request removal, the window notices it raises, its local API, and how it
 * reacts to tunnels, trusted connections and mounts that end. Each test builds a real App with a
 * recording shell, a recording OS manager and a manual clock. Outcomes are read back from four
 * places: events the shell recorded, the app's registry, the OS manager's unmount list, and the
 * JSON log file. SetUp starts the App first and swaps in the recording OS manager afterwards.
 * Register adds requests the way intake would, so removals and callbacks have items to work on.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/app.hpp"
#include "rclonerc/mount_error_kinds.hpp"
#include "forward/tunnel_service.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/recording_os_manager.hpp"
#include "support/http_client.hpp"
#include "support/test_pki.hpp"

namespace caldrix::client {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Records what the app asks of its window.
class RecordingShell : public shell::Shell {
 public:
  Status Run(const shell::Options&) override { return Ok(); }
  // Events arrive from app threads as well as the test thread, so every access goes through the
  // mutex.
  void Emit(const std::string& name, json values) override {
    std::lock_guard lock(mu);
    events.emplace_back(name, std::move(values));
  }
  // Handlers from the window are dropped, so only calls the tests make themselves reach the app.
  void On(const std::string&, std::function<void(const json&)>) override {}
  std::string BuildType() const override { return "production"; }
  void Show() override { Record("show"); }
  void Unminimise() override { Record("unminimise"); }
  void SetAlwaysOnTop(bool onTop) override { Record(onTop ? "top" : "not-top"); }
  // There is no native dialog to show, so every dialog request fails.
  Result<std::string> MessageDialog(const shell::DialogOptions&) override { return Fail("none"); }
  void Quit() override {}

  // Returns a copy of the events with this name, in the order they were emitted.
  std::vector<std::pair<std::string, json>> Events(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, json>> out;
    for (const auto& e : events) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Window() {
    std::lock_guard lock(mu);
    return window;
  }

 private:
  // Records window actions such as show, top and not-top. Dialog tests check these in groups of
  // three.
  void Record(const std::string& what) {
    std::lock_guard lock(mu);
    window.push_back(what);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::string> window;
};

using testing::RecordingOsManager;

class AppRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR is pointed at tmp_ below, so the base is taken once, before that.
    static const fs::path base = fs::temp_directory_path();
    // The pid in the name keeps parallel test processes out of each other's folders.
    tmp_ = base / ("caldrix-removal-" + std::to_string(::getpid()));
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::setenv("CALDRIX_API_ADDR", "127.0.0.1:0", 1);
    // Nothing listens there: every lookup fails fast and falls back.
    ::setenv("CALDRIX_COMPAT_URL", "https://127.0.0.1:1", 1);
    ::setenv("CALDRIX_DOWNLOAD_URL", "https://downloads.test/client", 1);
    AppOptions options;
    // The app reads time from the manual clock, so tests can move throttles forward by setting it.
    options.clock = clock_.Reader();
    // Keeps a weak handle to the app's tunnel service so tunnel tests can start and quit tunnels
    // directly.
    options.onForwards = [this](std::weak_ptr<forward::TunnelService> s) { forwards_ = std::move(s); };
    app_ = App::NewApp(std::move(options));
    app_->startup(shell_);
    // After start-up, which installs the real host layer where there is one.
    app_->items().SetOsManager(os_);
  }
  void TearDown() override {
    if (app_) app_->shutdown(shell_);
    app_.reset();
    fs::remove_all(tmp_);
  }

  // Registers a request of `type` with items for `objIds`, as the intake would.
  requests::RequestPtr Register(const std::string& uuid, const std::string& type,
                      const std::vector<std::pair<std::string, std::string>>& objIdsAndSockets) {
    // One item per pair. wdc items get DrivePath "drive-<objId>", which is the name that the
    // unmount list records.
    std::vector<records::Browser2ClientData> items;
    for (const auto& [objId, socket] : objIdsAndSockets) {
      records::Browser2ClientData d;
      d.Type = type;
      d.UUID = uuid;
      if (type == "wdc") {
        records::Browser2ClientWDCBody b;
        b.ObjId = objId;
        b.DrivePath = "drive-" + objId;
        b.Socket = socket;
        d.Body = b;
      } else {
        records::Browser2ClientP2PBody b;
        b.ObjId = objId;
        b.Socket = socket;
        d.Body = b;
      }
      items.push_back(d);
    }
    auto request = std::make_shared<records::Browser2ClientRequest>(std::move(items));
    request->UUID = uuid;
    request->Type = type;
    // Registration must be accepted, or the test's later checks act on nothing.
    EXPECT_TRUE(app_->registry().Register(request).accepted);
    return request;
  }

  int LogCount(const std::string& msg) {
    // Flushing first makes sure every record so far is in the file before it is counted.
    app_->logger().Flush();
    std::ifstream in(app_->logPath());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      // Counts whole records whose "msg" equals the text exactly.
      if (json::parse(line).value("msg", "") == msg) ++n;
    }
    return n;
  }

  fs::path tmp_;
  RecordingShell shell_;
  std::shared_ptr<RecordingOsManager> os_ = std::make_shared<RecordingOsManager>();
  caldrix::testing::ManualClock clock_;
  std::weak_ptr<forward::TunnelService> forwards_;
  std::unique_ptr<App> app_;
};

// A client certificate pair in the user's configuration folder.
class AppWithClientCertTest : public AppRemovalTest {
 protected:
  void SetUp() override {
    static const fs::path base = fs::temp_directory_path();
    // The config folder is created before the base SetUp, so the App finds the pair as it starts.
    config_ = base / ("caldrix-cert-config-" + std::to_string(::getpid()));
    fs::create_directories(config_ / "CaldrixClient");
    fs::create_directories(config_ / "pki");
    // A real pair: the portal client loads it first and refuses anything else.
    const auto pki = caldrix::testing::MakeTestPki((config_ / "pki").string());
    fs::copy_file(pki.certFile, config_ / "CaldrixClient" / "client.crt");
    fs::copy_file(pki.keyFile, config_ / "CaldrixClient" / "client.key");
    const char* old = ::getenv("XDG_CONFIG_HOME");
    // Keeps the old value so TearDown can restore it, or unset the variable if there was none.
    oldConfig_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    AppRemovalTest::SetUp();
  }
  void TearDown() override {
    // The App is shut down before the environment is restored and the files are removed.
    AppRemovalTest::TearDown();
    if (oldConfig_) {
      ::setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(config_);
  }
  fs::path config_;
  std::optional<std::string> oldConfig_;
};

TEST_F(AppWithClientCertTest, TheHostLayerIsHandedTheClientCertificate) {
  app_->logger().Flush();
  std::ifstream in(app_->logPath());
  bool loaded = false;
  for (std::string line; std::getline(in, line);) {
    const auto j = json::parse(line);
    // Success shows up as a log record with this msg, whose error text says the certificates were
    // loaded.
    loaded = loaded || (j.value("msg", "") == "Non-fatal error during initialization" &&
                        j.value("error", "") == "mTLS certificates loaded successfully");
  }
  EXPECT_TRUE(loaded);
}

// An unknown uuid or objId still emits an event carrying just the two arguments. The registry, the
// stop signal and the mounts are left as they were.
TEST_F(AppRemovalTest, UnknownRequestOrObjIdChangesNothing) {
  auto request = Register("u1", "wdc", {{"A", ""}});
  app_->RemoveRequest("nope", "A");
  app_->RemoveRequest("u1", "B");
  const auto events = shell_.Events("remove-request");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, json::array({"nope", "A"}));
  EXPECT_EQ(events[1].second, json::array({"u1", "B"}));
  EXPECT_EQ(app_->registry().ObjIds("u1"), std::vector<std::string>{"A"});
  EXPECT_FALSE(request->StopChan.IsClosed());
  EXPECT_EQ(app_->registry().Owner("A"), "u1");
  EXPECT_TRUE(os_->unmounted.empty());
}

TEST_F(AppRemovalTest, PartialThenWholeRemoval) {
  auto request = Register("u1", "wdc", {{"A", ""}, {"B", ""}});
  Register("u2", "wdc", {{"C", ""}});

  // Removing one of two items unmounts only drive-A and releases A's ownership. The request keeps
  // running with B.
  app_->RemoveRequest("u1", "A");
  EXPECT_EQ(app_->registry().ObjIds("u1"), std::vector<std::string>{"B"});
  EXPECT_FALSE(request->StopChan.IsClosed());  // the task keeps running
  EXPECT_TRUE((app_->registry().Find("u1") != nullptr));
  EXPECT_FALSE(app_->registry().Owner("A").has_value());
  EXPECT_EQ(app_->registry().Owner("B"), "u1");
  EXPECT_EQ(os_->unmounted, std::vector<std::string>{"drive-A"});
  EXPECT_EQ(LogCount("Request updated, entries removed"), 1);

  // The last item's removal counts as a whole removal: the stop signal closes, and the request
  // leaves the registry.
  app_->RemoveRequest("u1", "B");  // the last item: a whole removal
  EXPECT_TRUE(request->StopChan.IsClosed());
  EXPECT_FALSE((app_->registry().Find("u1") != nullptr));
  EXPECT_FALSE(app_->registry().Owner("B").has_value());
  EXPECT_EQ(app_->registry().Owner("C"), "u2");  // others untouched
  EXPECT_EQ(os_->unmounted, (std::vector<std::string>{"drive-A", "drive-B"}));

  const auto events = shell_.Events("remove-request");
  ASSERT_EQ(events.size(), 2u);
  // Removals that take effect report the request's type as a third element.
  EXPECT_EQ(events[0].second, json::array({"u1", "A", "wdc"}));
  EXPECT_EQ(events[1].second, json::array({"u1", "B", "wdc"}));
}

// Two whole removals race. The request must stop once and be logged once, yet both calls emit an
// event.
TEST_F(AppRemovalTest, WholeRemovalStopsOnceEvenWhenRacing) {
  auto request = Register("u1", "wdc", {{"A", ""}, {"B", ""}});
  std::thread other([&] { app_->RemoveRequest("u1", ""); });
  app_->RemoveRequest("u1", "");
  other.join();
  EXPECT_TRUE(request->StopChan.IsClosed());
  EXPECT_EQ(LogCount("Request stopped (entire request removed)"), 1);
  EXPECT_EQ(app_->registry().Size(), 0u);
  EXPECT_EQ(app_->registry().OwnedObjIds(), 0u);
  const auto events = shell_.Events("remove-request");
  ASSERT_EQ(events.size(), 2u);
  bool sawThree = false;
  for (const auto& e : events) {
    EXPECT_EQ(e.second[0], "u1");
    EXPECT_EQ(e.second[1], "");
    sawThree = sawThree || e.second.size() == 3;
  }
  // At least one of the two events carries the type, so one call did the work.
  EXPECT_TRUE(sawThree);
}

TEST_F(AppRemovalTest, UnmountFailureIsLoggedAndRemovalGoesOn) {
  // The unmount of drive-A is set to fail, to show that removal carries on regardless.
  os_->failing = "drive-A";
  Register("u1", "wdc", {{"A", ""}});
  app_->RemoveRequest("u1", "");
  EXPECT_EQ(os_->unmounted, std::vector<std::string>{"drive-A"});  // tried once, not again
  EXPECT_EQ(LogCount("Failed to unmount WebDAV volume"), 1);
  EXPECT_FALSE((app_->registry().Find("u1") != nullptr));
  EXPECT_FALSE(app_->registry().Owner("A").has_value());
  EXPECT_EQ(shell_.Events("remove-request").size(), 1u);
}

TEST_F(AppRemovalTest, ThePagesRemovalDrainsOffTheIoThreads) {
  Register("u1", "wdc", {{"A", ""}});
  // The drive's unmount hangs until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The unmount blocks until `release` is set, which holds the removal's work open.
  os_->onUnmount = [released](const std::string&) { released.wait(); };
  auto bound = app_->WindowOptions().bound;
  auto replied = std::make_shared<std::promise<void>>();
  // Calls RemoveRequest the way the page would. The reply arrives through the callback.
  bound.at("RemoveRequest")(json::array({"u1", "A"}), [replied](Result<json>) { replied->set_value(); });
  const bool answered = replied->get_future().wait_for(5s) == std::future_status::ready;
  // The API keeps answering on its I/O threads meanwhile.
  const std::string base = "http://127.0.0.1:" + std::to_string(app_->lifecycle().ApiPort());
  // Made while the unmount is still blocked, so a 200 shows the API's threads are not held up.
  const auto status = caldrix::testing::HttpCall("POST", base + "/wdc/status", {"x-csa-version: 5.1"}, "[]");
  release.set_value();
  EXPECT_TRUE(answered) << "the page's removal held its caller until the unmount ended";
  EXPECT_EQ(status.status, 200);
  // After the unmount is released, the unmount and the event both follow.
  EXPECT_TRUE(caldrix::testing::WaitUntil([&] {
    std::lock_guard lock(os_->mu);
    return os_->unmounted == std::vector<std::string>{"drive-A"};
  }, 10s));
  EXPECT_TRUE(caldrix::testing::WaitUntil([&] { return !shell_.Events("remove-request").empty(); }, 10s));
}

TEST_F(AppRemovalTest, P2PItemsAreNeverUnmountedAndKindsAreNotMixed) {
  auto request = Register("p1", "p2p", {{"N", ""}, {"M", "127.0.0.1:4000"}});
  // A p2p item has no drive, so nothing is unmounted and the event carries "p2p".
  app_->RemoveRequest("p1", "N");
  EXPECT_TRUE(os_->unmounted.empty());
  EXPECT_EQ(app_->registry().ObjIds("p1"), std::vector<std::string>{"M"});
  EXPECT_EQ(shell_.Events("remove-request").back().second, json::array({"p1", "N", "p2p"}));
}

TEST_F(AppRemovalTest, VersionDialogs) {
  struct Case {
    std::string version, min, max;
    const char* title;
    const char* severity;
    const char* okText;  // empty: none
    std::string message;
  };
  // In order: a missing header, an incompatible version with a known range, and a range without a
  // maximum. Only the last two carry a download button and URL.
  const Case cases[] = {
      {"", "", "", "Missing Version Header", "error", "",
       "Missing Caldrix Secure Access header version x-csa-version"},
      {"5.1", "3.0.0", "3.0.9", "Client Version Incompatible", "error", "Download Compatible Client",
       "Your Caldrix Client version is outdated and not compatible with Caldrix Secure Access. To "
       "continue using the application, please update to a compatible version.\n\nCaldrix Secure "
       "Access Version: 5.1\nCompatible Client Version Range: 3.0.0 - 3.0.9\n\nPlease download a "
       "compatible version from: https://downloads.test/client"},
      {"5.1", "3.0.0", "", "Version Information Unavailable", "warning", "Download Latest Client",
       "Unable to determine compatible client version range for Caldrix Secure Access version 5.1. "
       "Please contact support or try updating to the latest client version."},
  };
  for (const auto& c : cases) {
    app_->notices().OnVersionCheckNotCompatible(c.version, c.min, c.max, Error::New("ignored"));
    const auto dialog = shell_.Events("dialog").back().second;
    ASSERT_EQ(dialog.size(), 2u);
    EXPECT_EQ(dialog[0]["title"], c.title);
    EXPECT_EQ(dialog[0]["message"], c.message);
    EXPECT_EQ(dialog[1], c.severity);
    // An empty okText marks the case that must show neither a button nor a link.
    if (*c.okText != '\0') {
      EXPECT_EQ(dialog[0]["okText"], c.okText);
      EXPECT_EQ(dialog[0]["downloadUrl"], "https://downloads.test/client");
    } else {
      EXPECT_FALSE(dialog[0].contains("okText"));
      EXPECT_FALSE(dialog[0].contains("downloadUrl"));
    }
  }
  app_->notices().OnVersionCheckFallback("5.1", Error::New("failed to call compatibility API: refused"));
  const auto fallback = shell_.Events("dialog").back().second;
  EXPECT_EQ(fallback[0]["title"], "Version Check Failed");
  EXPECT_EQ(fallback[0]["message"],
            "Unable to contact the server to verify client version compatibility. The program "
            "will continue to work but its functionality is not guaranteed.\n\nSecure Access "
            "Version: 5.1\nError: failed to call compatibility API: refused");
  EXPECT_EQ(fallback[1], "warning");
  EXPECT_FALSE(fallback[0].contains("okText"));
  // Each dialog raises the window: shown, put on top, released.
  const auto window = shell_.Window();
  // Four dialogs, each raising the window with three actions, give 12.
  ASSERT_EQ(window.size(), 12u);
  for (std::size_t i = 0; i < window.size(); i += 3) {
    EXPECT_EQ(window[i], "show");
    EXPECT_EQ(window[i + 1], "top");
    EXPECT_EQ(window[i + 2], "not-top");
  }
}

// Any web page can trigger the gate's dialogs at will: each kind shows once a
// minute, and the window rises only with a dialog that is shown.
TEST_F(AppRemovalTest, VersionDialogsAreThrottledPerKind) {
  auto now = ForegroundThrottle::Clock::now();
  clock_.Set(now);
  // Fifty identical calls within the same minute yield one dialog. The fallback is a different
  // kind, so it shows as well.
  for (int i = 0; i < 50; ++i) app_->notices().OnVersionCheckNotCompatible("", "", "", Error::New("x"));
  app_->notices().OnVersionCheckFallback("5.1", Error::New("refused"));
  ASSERT_EQ(shell_.Events("dialog").size(), 2u);
  EXPECT_EQ(shell_.Events("dialog")[0].second[0]["title"], "Missing Version Header");
  EXPECT_EQ(shell_.Events("dialog")[1].second[0]["title"], "Version Check Failed");
  // Two dialogs were shown, so there are two raises of three window actions each.
  EXPECT_EQ(shell_.Window().size(), 6u);
  // After 61 seconds, the same kind shows again.
  now += std::chrono::seconds(61);
  clock_.Set(now);
  app_->notices().OnVersionCheckNotCompatible("", "", "", Error::New("x"));
  EXPECT_EQ(shell_.Events("dialog").size(), 3u);
}

// The app's own server: the gate's findings and removals reach the window.
TEST_F(AppRemovalTest, ApiCallsReachTheWindow) {
  ASSERT_NE(app_->lifecycle().ApiPort(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(app_->lifecycle().ApiPort());
  auto r = caldrix::testing::HttpCall("POST", base + "/wdc/status", {}, "[]");
  // Without a version header, the API answers 400 and shows the missing-header dialog.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(shell_.Events("dialog").back().second[0]["title"], "Missing Version Header");

  Register("u9", "wdc", {{"R", ""}});
  r = caldrix::testing::HttpCall("POST", base + "/wdc/unmount", {"x-csa-version: 5.1"},
                                 R"({"uuid":"u9","objId":""})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(shell_.Events("remove-request").back().second, json::array({"u9", "", "wdc"}));
  // The compatibility URL from SetUp refuses connections, so the check falls back and shows this
  // dialog.
  EXPECT_EQ(shell_.Events("dialog").back().second[0]["title"], "Version Check Failed");
  EXPECT_FALSE((app_->registry().Find("u9") != nullptr));
}

}  // namespace
}  // namespace caldrix::client

namespace caldrix::client {
namespace {

// A trusted connection whose end the test decides.
class ScriptedTunnel : public trusted::Tunnel {
 public:
  // Ends as if the client had asked, with the reason "client_request".
  void Close() override { End("client_request", std::nullopt); }
  std::pair<std::string, std::optional<Error>> CloseReason() const override {
    std::lock_guard lock(mu_);
    return {reason_, err_};
  }
  const Done& DoneSignal() const override { return done_; }
  std::string InterfaceName() const override { return "CaldrixTun0"; }
  Result<std::string> IpcGet() const override { return Fail("no engine here"); }
  // Only the first End is kept. Later calls return early once the done signal has closed.
  void End(std::string reason, std::optional<Error> err) {
    {
      std::lock_guard lock(mu_);
      if (done_.IsClosed()) return;
      reason_ = std::move(reason);
      err_ = std::move(err);
    }
    done_.Close();
  }

 private:
  mutable std::mutex mu_;
  std::string reason_;
  std::optional<Error> err_;
  Done done_;
};

// The statuses of the request's items as the app's registry holds them.
std::vector<int> Statuses(App& app, const requests::RequestPtr& r) {
  std::vector<int> out;
  // Status is compared as an int. These tests see 0 for an untouched item and 99 for a failed one.
  for (const auto& d : app.registry().Items(r->UUID)) out.push_back(static_cast<int>(d.Status));
  return out;
}

TEST_F(AppRemovalTest, AQuitTunnelMarksItsItemAndLeavesTheOthers) {
  auto request = Register("u1", "p2p", {{"A", ""}, {"B", ""}});
  auto tunnels = forwards_.lock();
  ASSERT_NE(tunnels, nullptr);
  // Nothing needs to listen downstream: the tunnel ends before any dial.
  auto a = tunnels->StartTunnel("u1", "A", "key-a", 0, "127.0.0.1", "127.0.0.1:1");
  auto b = tunnels->StartTunnel("u1", "B", "key-b", 0, "127.0.0.1", "127.0.0.1:1");
  ASSERT_TRUE(a && b);
  // Only A is quit. B must stay at 0, and one tunnel must stay listed.
  tunnels->QuitTunnel(*a);
  // The item is marked first, then the window is told: wait for both.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return Statuses(*app_, request) == std::vector<int>{99, 0} &&
               !shell_.Events("update-request").empty();
      },
      std::chrono::seconds(5)));
  const auto updates = shell_.Events("update-request");
  ASSERT_EQ(updates.size(), 1u);
  // Element 3 is the message and element 4 is the objId of the failed item.
  EXPECT_EQ(updates[0].second[3], "Connection timeout or closed by server");
  EXPECT_EQ(updates[0].second[4], "A");
  EXPECT_EQ(tunnels->ListTunnels().size(), 1u);
}

TEST_F(AppRemovalTest, ConnectionCloseMarksItemsAndRaisesWindow) {
  auto request = Register("u1", "p2p", {{"A", ""}, {"B", ""}});
  // A close that names B marks only B.
  app_->onConnectionCloseCallback("u1", "B", std::nullopt);
  EXPECT_EQ(Statuses(*app_, request), (std::vector<int>{0, 99}));
  // An empty objId marks every item. The error's text is appended to the message.
  app_->onConnectionCloseCallback("u1", "", Error::New("reset by peer"));
  EXPECT_EQ(Statuses(*app_, request), (std::vector<int>{99, 99}));
  // An unknown uuid emits nothing.
  app_->onConnectionCloseCallback("unknown", "A", std::nullopt);

  const auto updates = shell_.Events("update-request");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].second.size(), 5u);
  EXPECT_EQ(updates[0].second[3], "Connection timeout or closed by server");
  EXPECT_EQ(updates[0].second[4], "B");
  // An update without an objId has four elements.
  EXPECT_EQ(updates[1].second.size(), 4u);
  EXPECT_EQ(updates[1].second[3], "Connection closed by server: reset by peer");
  EXPECT_EQ(shell_.Window(), (std::vector<std::string>{"show", "top", "not-top", "show", "top",
                                                       "not-top"}));
}

TEST_F(AppRemovalTest, TrustedConnectionWatcher) {
  struct Case {
    const char* name;
    std::string reason;
    std::optional<Error> err;
    std::string wantMessage;  // empty: the watcher stays silent
  };
  // Each server-side reason maps to a message. A client request leaves the watcher silent.
  const Case cases[] = {
      {"expired", "expired", std::nullopt, "Connection closed by server: Trusted connection expired"},
      {"transport", "transport_error", Error::New("stream reset"),
       "Connection closed by server: stream reset"},
      {"agent", "agent_shutdown", std::nullopt,
       "Connection closed by server: Trusted connection closed: agent_shutdown"},
      {"client", "client_request", std::nullopt, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh uuid per case keeps the cases' requests and events apart.
    const std::string uuid = "u" + std::to_string(n++);
    auto request = Register(uuid, "p2p", {{"obj-" + uuid, "10.8.0.2"}});
    auto tunnel = std::make_shared<ScriptedTunnel>();
    // From here the app watches the tunnel's done signal for this item.
    app_->lifecycle().TrackTrusted(uuid, "obj-" + uuid, tunnel);
    const auto before = shell_.Events("update-request").size();
    tunnel->End(c.reason, c.err);
    if (c.wantMessage.empty()) {
      // Waits 300ms to give any update time to appear before the silence is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(shell_.Events("update-request").size(), before);
      EXPECT_EQ(Statuses(*app_, request), std::vector<int>{0});
      continue;
    }
    // Polls for up to 200 × 20ms = 4s for the single update.
    for (int i = 0; i < 200 && shell_.Events("update-request").size() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto updates = shell_.Events("update-request");
    ASSERT_EQ(updates.size(), before + 1);
    EXPECT_EQ(updates.back().second[3], c.wantMessage);
    EXPECT_EQ(Statuses(*app_, request), std::vector<int>{99});
  }
}

TEST_F(AppRemovalTest, RemovingATrustedConnectionClosesItSilently) {
  auto request = Register("u1", "p2p", {{"A", "10.8.0.2"}});
  auto tunnel = std::make_shared<ScriptedTunnel>();
  app_->lifecycle().TrackTrusted("u1", "A", tunnel);
  // Whole removal closes the tracked tunnel with "client_request". The watcher ignores that
  // reason, so no update follows.
  app_->RemoveRequest("u1", "");
  ASSERT_TRUE(tunnel->DoneSignal().WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(tunnel->CloseReason().first, "client_request");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(shell_.Events("update-request").empty());
}

}  // namespace
}  // namespace caldrix::client

namespace caldrix::client {
namespace {

// A share lost with its mount daemon fails only its own item, and the
// window is told with the text that says where the pending files wait.
TEST_F(AppRemovalTest, AMountLostWithItsDaemonMarksOnlyItsItem) {
  auto request = Register("u1", "wdc", {{"A", ""}, {"B", ""}});
  const std::string message = "mount daemon ended unexpectedly; files not yet uploaded are kept "
                              "in /c/vfs/sf_1 and are uploaded when the drive is mounted again";
  // The loss names B, so only B is marked, and the window gets the daemon's text unchanged.
  app_->onMountError(rclonerc::kMountLostKind, "u1", "B", "/drives/D", message);
  EXPECT_EQ(Statuses(*app_, request), (std::vector<int>{0, 99}));
  // A loss that names no item marks none.
  app_->onMountError(rclonerc::kMountLostKind, "u1", "", "/drives/E", message);
  EXPECT_EQ(Statuses(*app_, request), (std::vector<int>{0, 99}));

  // Only the loss that named an item produced an update. No webdav-error event is emitted for it.
  const auto updates = shell_.Events("update-request");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].second[3], message);
  EXPECT_EQ(updates[0].second[4], "B");
  EXPECT_TRUE(shell_.Events("webdav-error").empty());
}

}  // namespace
}  // namespace caldrix::client
