/*
 * Drives an App through a fake shell to check what its page sees and what it stores: settings
 * saved and loaded under a per-test temporary folder, window raising and events for file errors,
 * the pushes that answer "ui-ready", live figures on item cards, the close dialog, and the methods
 * bound for the page. The fixture sets environment variables, a manual clock and zero phase pauses
 * before building the App, starts it only when a test calls Start, and shuts it down and deletes
 * the folder afterwards. Plain tests cover the page-argument helpers and file-path splitting.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>

#include "client/app.hpp"
#include "client/explorer_path.hpp"
#include "client/live_details.hpp"
#include "forward/tunnel_service.hpp"
#include "client/ui_call_args.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_trusted_tunnel.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/recording_os_manager.hpp"
#include "support/scoped_env.hpp"
#include "osmanager/os_manager.hpp"

namespace caldrix::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using caldrix::testing::FakeShell;
using nlohmann::json;

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testing::RecordingOsManager;

class UiBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/caldrix-ui-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Temporary files, config and the agent socket all point into this test's folder; nothing
    // creates no-agent.sock, so the App finds no agent.
    env_.Set("TMPDIR", dir_);
    env_.Set("XDG_CONFIG_HOME", dir_ + "/config");
    env_.Set("CALDRIX_AGENT_SOCKET", dir_ + "/no-agent.sock");
    // A port of its own: an app that cannot listen ends, and these run side by side.
    env_.Set("CALDRIX_API_ADDR", "127.0.0.1:0");
    AppOptions options;
    // The App reads time from the manual clock, so tests move time with clock_.Set.
    options.clock = clock_.Reader();
    // The phases follow at once; what the page sees of them stays in order.
    options.firstPhasePause = 0ms;
    options.secondPhasePause = 0ms;
    // Counts ended pushes under the mutex and wakes WaitForPushesEnded.
    options.onUiPushEnded = [this] {
      std::lock_guard lock(pushesMu_);
      ++pushesEnded_;
      pushesCv_.notify_all();
    };
    // Runs before NewApp, so a derived fixture's changes reach the App.
    Adjust(options);
    app_ = App::NewApp(std::move(options));
  }
  // Shutdown only follows a Start; the App is destroyed before the environment is restored and its
  // folder removed.
  void TearDown() override {
    if (started_) app_->shutdown(shell_);
    app_.reset();
    env_.Restore();
    fs::remove_all(dir_);
  }
  // A fixture's own options.
  virtual void Adjust(AppOptions&) {}
  void Start() {
    app_->startup(shell_);
    started_ = true;
  }
  std::string SettingsPath() const { return dir_ + "/config/CaldrixClient/settings.json"; }
  // Flushed first so buffered lines are in the file that is read.
  std::string LogText() {
    app_->logger().Flush();
    return Slurp(app_->logPath());
  }
  // Waits until `n` pushes that answer "ui-ready" have ended.
  bool WaitForPushesEnded(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(pushesMu_);
    return pushesCv_.wait_for(lock, timeout, [&] { return pushesEnded_ >= n; });
  }
  // Calls a bound method the way the page does and waits for its answer.
  Result<json> Call(const std::string& method, json args) {
    auto bound = app_->WindowOptions().bound;
    // The callback holds the promise through a shared_ptr, keeping it alive until the method
    // answers on whatever thread it uses; get then blocks for that answer.
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto answer = promise->get_future();
    // at throws for a method that is not bound, so a wrong name fails the test at once.
    bound.at(method)(args, [promise](Result<json> r) { promise->set_value(std::move(r)); });
    return answer.get();
  }

  testing::ScopedEnv env_;
  std::string dir_;
  FakeShell shell_;
  caldrix::testing::ManualClock clock_;
  std::mutex pushesMu_;
  std::condition_variable pushesCv_;
  int pushesEnded_ = 0;
  std::unique_ptr<App> app_;
  bool started_ = false;
};

TEST_F(UiBridgeTest, SaveSettingsReplacesTheFileAtomically) {
  Start();
  // A link planted at the temporary name must be replaced, not written through.
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "untouched";
  // A symlink at the temporary name points to an unrelated file; a save that wrote through it
  // would change that file.
  fs::create_symlink(victim, SettingsPath() + ".tmp");

  ASSERT_TRUE(app_->settings().Save({"caldrixDark"}));
  EXPECT_EQ(Slurp(SettingsPath()), "{\n  \"theme\": \"caldrixDark\"\n}");
  // After the save nothing, not even a link, is left at the temporary name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(SettingsPath() + ".tmp")));
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(SettingsPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Slurp(victim), "untouched");
  EXPECT_EQ(app_->settings().Get().Theme, "caldrixDark");
  EXPECT_NE(LogText().find("\"msg\":\"settings saved\""), std::string::npos);
}

// The portals the user allowed are the client's: a save from the page,
// whatever it sends, keeps them.
TEST_F(UiBridgeTest, SavingFromThePageKeepsTheApprovedPortals) {
  fs::create_directories(fs::path(SettingsPath()).parent_path());
  std::ofstream(SettingsPath()) << R"({"theme":"caldrix","approvedPortals":["https://Portal.test:443/x"]})";
  Start();
  EXPECT_EQ(app_->settings().Get().ApprovedPortals, std::vector<std::string>{"https://portal.test"});
  // The page's settings name another portal; the file afterwards still holds only the loaded one.
  auto fromPage = DecodeSettings(json{{"theme", "caldrixDark"}, {"approvedPortals", {"https://evil.test"}}});
  ASSERT_TRUE(fromPage);
  ASSERT_TRUE(app_->settings().Save(*fromPage));
  EXPECT_EQ(json::parse(Slurp(SettingsPath())),
            (json{{"theme", "caldrixDark"}, {"approvedPortals", {"https://portal.test"}}}));
}

TEST_F(UiBridgeTest, LoadSettingsFallsBackToDefaultsAndWarnsOnlyForBadFiles) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    std::string theme;
    std::string warning;  // empty: none
  };
  // A missing file and valid files load silently, extra keys ignored; bad syntax, a wrong value
  // type or a non-object falls back to an empty theme with a warning.
  const Case cases[] = {
      {std::nullopt, "", ""},
      {"{\"theme\":\"caldrix\"}", "caldrix", ""},
      {"{\"theme\":\"caldrixDark\",\"other\":1}", "caldrixDark", ""},
      {"{not json", "", "settings: parse failed, using defaults"},
      {"{\"theme\":5}", "", "settings: parse failed, using defaults"},
      {"[]", "", "settings: parse failed, using defaults"},
  };
  for (const auto& c : cases) {
    // Each case starts from no config folder and a fresh App built with default options.
    fs::remove_all(dir_ + "/config");
    if (c.file) {
      fs::create_directories(fs::path(SettingsPath()).parent_path());
      std::ofstream(SettingsPath()) << *c.file;
    }
    auto app = App::NewApp();
    // Log text up to this point is skipped, so only what Load adds is searched.
    const std::size_t before = LogText().size();
    app->settings().Load();
    app->logger().Flush();
    const std::string added = Slurp(app->logPath()).substr(before);
    EXPECT_EQ(app->settings().Get().Theme, c.theme) << c.file.value_or("<none>");
    if (c.warning.empty()) {
      // Success must add no WARN line at all, not only lack the parse warning.
      EXPECT_EQ(added.find("\"level\":\"WARN\""), std::string::npos) << added;
    } else {
      EXPECT_NE(added.find(c.warning), std::string::npos) << added;
    }
  }
}

// A settings file that cannot be used is moved aside for inspection, the
// user's alone, and saving afterwards does not overwrite it.
TEST_F(UiBridgeTest, ABrokenSettingsFileIsKeptBesideAndNotOverwritten) {
  // The last case is well-formed JSON, but at over 70000 bytes it is refused like the others.
  const std::pair<const char*, std::string> cases[] = {
      {"truncated", "{\n  \"theme\": \"caldr"},
      {"not JSON", std::string("\x00\xff<html>", 9)},
      {"wrong shape", "{\"theme\":5}"},
      {"too large", "{\"theme\":\"" + std::string(70000, 'x') + "\"}"},
  };
  const fs::path folder = fs::path(SettingsPath()).parent_path();
  for (const auto& [name, content] : cases) {
    fs::remove_all(dir_ + "/config");
    fs::create_directories(folder);
    std::ofstream(SettingsPath(), std::ios::binary) << content;
    // 0644 on the broken file, so the check below shows the kept copy gets owner-only permissions
    // regardless.
    fs::permissions(SettingsPath(), fs::perms(0644));
    auto app = App::NewApp();
    const std::size_t before = LogText().size();
    app->settings().Load();
    EXPECT_EQ(app->settings().Get().Theme, "") << name;
    // The save after a failed load writes a fresh file and must leave the moved copy alone.
    ASSERT_TRUE(app->settings().Save({"caldrix"})) << name;
    app->logger().Flush();
    const std::string added = Slurp(app->logPath()).substr(before);

    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(folder)) {
      // Kept copies are named settings.json.broken- plus a suffix; each case must leave exactly
      // one.
      if (e.path().filename().string().starts_with("settings.json.broken-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u) << name;
    EXPECT_EQ(Slurp(kept[0].string()), content) << name;
    EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << name;
    EXPECT_EQ(Slurp(SettingsPath()), "{\n  \"theme\": \"caldrix\"\n}") << name;
    // The log says where the broken file went.
    const auto warning = added.find("settings: parse failed, using defaults");
    ASSERT_NE(warning, std::string::npos) << name << ": " << added;
    // The search starts at the warning, so keptAs must come in or after that log line.
    EXPECT_NE(added.find("\"keptAs\":\"" + kept[0].string() + "\"", warning), std::string::npos)
        << name << ": " << added;
  }
}

TEST_F(UiBridgeTest, FailedSaveKeepsTheNewSettingsAndReportsTheStep) {
  Start();
  // Start-up made the config folder; a file in its place makes saving fail.
  fs::remove_all(dir_ + "/config/CaldrixClient");
  fs::create_directories(dir_ + "/config");
  // A plain file where the config folder should be makes the folder step of Save fail.
  std::ofstream(dir_ + "/config/CaldrixClient") << "a file, not a folder";
  auto st = app_->settings().Save({"caldrix"});
  ASSERT_FALSE(st);
  // rfind with position 0 only matches at the start, so this checks the error begins with the
  // mkdir step.
  EXPECT_EQ(st.error().Text().rfind("settings: mkdir: ", 0), 0u) << st.error().Text();
  // The new settings stay in memory though the file was not written.
  EXPECT_EQ(app_->settings().Get().Theme, "caldrix");
}

TEST_F(UiBridgeTest, FileErrorsRaiseTheWindowAtMostOncePerMinute) {
  Start();
  auto t0 = std::chrono::steady_clock::now();
  // At 0 s the window is raised, at 10 s it is not, at 61 s the minute has passed and it is raised
  // again.
  const std::pair<std::chrono::seconds, bool> reports[] = {{0s, true}, {10s, false}, {61s, true}};
  std::size_t raises = 0;
  for (const auto& [at, raised] : reports) {
    clock_.Set(t0 + at);
    app_->onMountError("webdav_upload_error", "u1", "o1", "/X/a.txt", "upload failed");
    if (raised) ++raises;
    // Each raise is three window operations: show, on-top, not-on-top.
    EXPECT_EQ(shell_.WindowOps().size(), raises * 3) << "at " << at.count() << "s";
  }
  EXPECT_EQ(shell_.WindowOps(), (std::vector<std::string>{"show", "on-top", "not-on-top", "show",
                                                           "on-top", "not-on-top"}));
  const auto errors = shell_.EventsNamed("webdav-error");
  // The webdav-error event reaches the page on every report, raised or not.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].values, json::array({"u1", "o1", "/X/a.txt", "upload failed"}));
}

TEST_F(UiBridgeTest, UiReadyAfterFailedInitGivesOneAlertAndNothingElse) {
  // The init failure is recorded before Start, so the first ui-ready finds it.
  app_->lifecycle().FailInit(Error::New("portal client: bad proxy"));
  Start();
  shell_.PageEmits("ui-ready");
  ASSERT_TRUE(shell_.WaitForEvents(1, 10s));
  // The push has ended: the phases that must not come cannot come later.
  ASSERT_TRUE(WaitForPushesEnded(1, 10s));
  const auto events = shell_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "alert");
  // The alert carries a generic message, not the init error's text.
  EXPECT_EQ(events[0].values, json::parse(R"([{"msg":"Error obtaining info","type":"error"}])"));
}

TEST_F(UiBridgeTest, EachUiReadyPushesTheWholeSequence) {
  Start();
  shell_.PageEmits("ui-ready");
  shell_.PageEmits("ui-ready");
  ASSERT_TRUE(shell_.WaitForEvents(6, 15s));
  // Both pushes have ended: no event of theirs can come after the count.
  ASSERT_TRUE(WaitForPushesEnded(2, 15s));
  std::map<std::string, int> count;
  // Events are counted by name plus values, so each kind of push can be counted apart.
  for (const auto& e : shell_.Events()) ++count[e.name + e.values.dump()];
  // What this host reports with no agent socket: no trusted connections, with the reason, shared
  // folders available without fallback, and reduced set.
  const json caps = {{"os", "linux"},
                     {"envType", "production"},
                     {"nat", false},
                     {"natReason", "Caldrix Agent is not installed. Please reinstall Caldrix Client to enable trusted connections"},
                     {"sharedFolders", true},  {"sharedFoldersFallback", false},
                     {"sharedFoldersReason", ""}, {"reduced", true}};
  EXPECT_EQ(count["capabilities" + json::array({caps}).dump()], 2);
  EXPECT_EQ(count[R"(phase[1,"windows"])"], 2);
  EXPECT_EQ(count["phase[2]"], 2);
  // Two pushes of three events each and nothing else.
  EXPECT_EQ(shell_.Events().size(), 6u);
  // Within one push the order is capabilities, phase 1, phase 2.
  EXPECT_EQ(shell_.Events().front().name, "capabilities");
  // The last event is the second push's phase 2.
  EXPECT_EQ(shell_.Events().back().values, json::array({2}));
}

TEST_F(UiBridgeTest, CapabilitiesFollowTheHostLayer) {
  Start();
  auto host = std::make_shared<RecordingOsManager>();
  // The three values are read as available, fallback and reason, in that order, and the
  // capabilities copy each.
  host->sharedFolders = {false, true, "no fuse"};
  app_->items().SetOsManager(host);
  const Capabilities caps = app_->GetCapabilities();
  EXPECT_FALSE(caps.SharedFolders);
  EXPECT_TRUE(caps.SharedFoldersFallback);
  EXPECT_EQ(caps.SharedFoldersReason, "no fuse");
  EXPECT_TRUE(caps.Reduced);
}

TEST(SplitFilePath, SplitsAtTheLastSlash) {
  // The folder part keeps its trailing slash; with no slash the whole path is the file name.
  const std::pair<std::string, FileLocation> cases[] = {
      {"docs/2024/report.pdf", {"docs/2024/", "report.pdf"}},
      {"report.pdf", {"", "report.pdf"}},
      {"docs/", {"docs/", ""}},
      {"/top.txt", {"/", "top.txt"}},
      {"", {"", ""}},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(SplitFilePath(path), want) << path;
}

TEST(CallArgs, WholeNumberLevelsCompareAtFullWidth) {
  // 4294967296 and 4444444444444424 once wrapped to small ints (Info, Warn).
  const std::pair<json, log::Level> cases[] = {
      {json(-5), log::Level::Debug},
      {json(0), log::Level::Info},
      {json(4), log::Level::Warn},
      {json(9), log::Level::Error},
      {json(4294967296LL), log::Level::Error},
      {json(4444444444444424LL), log::Level::Error},
      {json(-4294967296LL), log::Level::Debug},
      {json(18446744073709551615ULL), log::Level::Error},
      {json("warning"), log::Level::Warn},
      {json(8.5), log::Level::Info},
  };
  // Whole numbers are compared at full 64-bit width: in these cases negatives give Debug, 0 Info,
  // 4 Warn, 9 and above Error; "warning" names Warn and a fractional 8.5 falls back to Info.
  for (const auto& [arg, want] : cases) EXPECT_EQ(LevelArg(arg), want) << arg.dump();
}

TEST(CallArgs, AttributesKeepTheirOrderAndValues) {
  const json page = json::parse(R"({"a":"text","b":true,"c":-7,"d":18446744073709551615,"e":[1]})");
  const log::Attrs attrs = AttrsArg(page);
  // Object keys keep their order and become typed values: text, bool and int64 as they are, a
  // number beyond int64 as its decimal text, an array as its JSON text.
  ASSERT_EQ(attrs.size(), 5u);
  EXPECT_EQ(std::get<std::string>(attrs[0].value), "text");
  EXPECT_EQ(std::get<bool>(attrs[1].value), true);
  EXPECT_EQ(std::get<std::int64_t>(attrs[2].value), -7);
  // Beyond int64 it stays the page's number, not a wrapped -1.
  EXPECT_EQ(std::get<std::string>(attrs[3].value), "18446744073709551615");
  EXPECT_EQ(std::get<std::string>(attrs[4].value), "[1]");
  // An array instead of an object gives no attributes.
  EXPECT_TRUE(AttrsArg(json::array({1})).empty());
}

TEST(CallArgs, TextsArePositional) {
  const json args = json::array({"a", nullptr, 5});
  EXPECT_EQ(Text(args, 0).value_or("?"), "a");
  EXPECT_EQ(Text(args, 1).value_or("?"), "");
  // A null and an index past the end both read as an empty string.
  EXPECT_EQ(Text(args, 3).value_or("?"), "");
  ASSERT_FALSE(Text(args, 2));
  // A non-string value is an error that counts positions from 1: index 2 is argument 3.
  EXPECT_EQ(Text(args, 2).error().Text(), "argument 3 must be a string");
  // Not a list (an object indexed by position used to throw): no arguments.
  EXPECT_EQ(Text(json{{"a", 1}}, 0).value_or("?"), "");
}

// A share request (type "wdc") is found by UUID and its item by ObjId; the drive path and the
// split file path go to the host layer.
TEST_F(UiBridgeTest, OpenVolumeFindsTheShareDriveOfTheRequest) {
  Start();
  auto host = std::make_shared<RecordingOsManager>();
  app_->items().SetOsManager(host);
  auto add = [&](const std::string& uuid, const std::string& type) {
    records::Browser2ClientData item;
    records::Browser2ClientWDCBody body;
    body.ObjId = "o1";
    body.DrivePath = "X:";
    item.Body = body;
    auto req = std::make_shared<records::Browser2ClientRequest>(
        std::vector<records::Browser2ClientData>{item});
    req->UUID = uuid;
    req->Type = type;
    EXPECT_TRUE(app_->registry().Register(req).accepted);
  };
  add("wdc-1", "wdc");
  add("p2p-1", "p2p");

  app_->OpenVolumeAndSelectFile("wdc-1", "o1", "docs/2024/report.pdf");
  app_->OpenVolumeAndSelectFile("wdc-1", "o1", "report.pdf");
  app_->OpenVolume("wdc-1", "o1");
  app_->OpenVolume("wdc-1", "other");   // no such share
  app_->OpenVolume("p2p-1", "o1");      // not a share request
  app_->OpenVolume("unknown", "o1");
  app_->OpenAndSelectLogFile();

  using O = RecordingOsManager::Opened;
  // Only the first three calls open anything; a wrong ObjId, a non-share request or an unknown
  // UUID does nothing.
  EXPECT_EQ(host->opened, (std::vector<O>{{"X:", "docs/2024/", "report.pdf"},
                                          {"X:", "", "report.pdf"},
                                          {"X:", "", ""}}));
  // OpenAndSelectLogFile opens the App's own log file.
  EXPECT_EQ(host->openedFiles, std::vector<std::string>{app_->logPath()});
}

TEST_F(UiBridgeTest, CloseDialogAnswerDecidesWhetherTheWindowStays) {
  // Here only "Cancel" and an empty answer keep the window; a dialog that fails to show lets it
  // close.
  const std::pair<Result<std::string>, bool> cases[] = {
      {std::string("Terminate"), false}, {std::string("TERMINATE"), false},
      {std::string("Yes"), false},       {std::string("ok"), false},
      {std::string("Cancel"), true},     {std::string(""), true},
      {Fail("no dialog"), false},
  };
  for (const auto& [answer, keepOpen] : cases) {
    shell_.SetDialogAnswer(answer);
    EXPECT_EQ(app_->beforeClose(shell_), keepOpen) << answer.value_or("<error>");
  }
  const auto d = shell_.Dialogs().front();
  EXPECT_EQ(d.type, "question");
  EXPECT_EQ(d.title, "Terminate Caldrix Client");
  EXPECT_EQ(d.message, "Are you sure you want to close and terminate Caldrix Client?");
  EXPECT_EQ(d.buttons, (std::vector<std::string>{"Cancel", "Terminate"}));
  EXPECT_EQ(d.defaultButton, "Terminate");
  EXPECT_EQ(d.cancelButton, "Cancel");
}

// While the page shows, the cards get their figures every two seconds: a
// drive's waiting files from the host layer, a forward's connections and
// bytes from the real forward service; only items that exist and have a
// figure are named. Closing then says how many files still wait.
TEST_F(UiBridgeTest, CardsGetLiveFiguresWhileThePageShowsAndClosingNamesWaitingFiles) {
  Start();
  auto host = std::make_shared<RecordingOsManager>();
  // The pair {2, 1} for drive X: shows on the card as 3 waiting and 1 uploading, and closing
  // counts 3 files.
  host->pendingUploads["X:"] = {2, 1};
  app_->items().SetOsManager(host);
  // A real forward, whose returned socket becomes the proxy item's Socket, so its figures come
  // from the service.
  const auto forward = app_->items().WithForwards([](forward::TunnelService* s) {
    return s->StartTunnel("p2p-1", "fwd", "key", 0, "127.0.0.1", "127.0.0.1:9");
  });
  ASSERT_TRUE(forward) << forward.error().Text();

  records::Browser2ClientData drive, noFigures, proxy;
  records::Browser2ClientWDCBody wdc;
  wdc.ObjId = "o1";
  wdc.DrivePath = "X:";
  drive.Body = wdc;
  // The same body reused for a second drive, Y:, which has no pending uploads and so gets no
  // record.
  wdc.ObjId = "o2";
  wdc.DrivePath = "Y:";
  noFigures.Body = wdc;
  records::Browser2ClientP2PBody p2p;
  p2p.ObjId = "fwd";
  p2p.Socket = *forward;
  proxy.Body = p2p;
  for (auto [uuid, type, items] : {std::tuple{"wdc-1", "wdc", std::vector{drive, noFigures}},
                                   std::tuple{"p2p-1", "p2p", std::vector{proxy}}}) {
    auto req = std::make_shared<records::Browser2ClientRequest>(items);
    req->UUID = uuid;
    req->Type = type;
    ASSERT_TRUE(app_->registry().Register(req).accepted);
  }

  // The page says it is showing, which starts the pushes.
  shell_.PageEmits("details-shown", json::array({true}));
  ASSERT_TRUE(testing::WaitUntil([&] { return !shell_.EventsNamed("item-details").empty(); }, 10s));
  const json records = shell_.EventsNamed("item-details").front().values.at(0);
  EXPECT_EQ(records, json::parse(R"([
      {"uuid": "p2p-1", "objId": "fwd", "openConnections": 0, "bytesOut": 0, "bytesIn": 0},
      {"uuid": "wdc-1", "objId": "o1", "waitingFiles": 3, "uploadingFiles": 1}])"));

  shell_.SetDialogAnswer(std::string("Cancel"));
  // Cancel keeps the window; the dialog's message gains the waiting-files notice.
  EXPECT_TRUE(app_->beforeClose(shell_));
  EXPECT_EQ(shell_.Dialogs().back().message,
            "Are you sure you want to close and terminate Caldrix Client?\n\n3 files are still "
            "waiting to upload. Closing waits up to 30 seconds for them; any left are kept and "
            "uploaded when the same share is mounted again.");

  // Items that are gone drop out: one empty push tells the page so.
  (void)app_->registry().Remove("wdc-1", "");
  (void)app_->registry().Remove("p2p-1", "");
  // With both requests gone the next push is an empty list.
  EXPECT_TRUE(testing::WaitUntil([&] { return shell_.EventsNamed("item-details").back().values.at(0).empty(); }, 10s));
}

// Figures come only when something asks for them: the page showing itself,
// or a trusted connection's stream going or coming back.
class UiBridgeNoTickTest : public UiBridgeTest {
 protected:
  // An hour between ticks, so no tick falls inside a test and each push has a trigger of its own.
  void Adjust(AppOptions& options) override { options.liveDetailsPeriod = std::chrono::hours(1); }
};

// A trusted connection's card gets its link state, traffic and handshake age
// from the held tunnel; a lost stream and its return are pushed at once (no
// tick comes in this test), and are logged.
TEST_F(UiBridgeNoTickTest, TrustedCardGetsTrafficAndLinkChangesAtOnce) {
  Start();
  records::Browser2ClientData item;
  records::Browser2ClientP2PBody body;
  body.ObjId = "net";
  body.P2PMode = "nat";
  item.Body = body;
  auto req = std::make_shared<records::Browser2ClientRequest>(std::vector{item});
  req->UUID = "nat-1";
  req->Type = "p2p";
  ASSERT_TRUE(app_->registry().Register(req).accepted);
  trusted::VPNSession session;
  session.ExpiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
  // The held tunnel is a fake whose traffic and link state the test sets.
  auto tunnel = std::make_shared<testing::FakeTrustedTunnel>(session, -1);
  const std::int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
  // Last handshake 90 s ago, so the shown age must be at least 90; below 150 leaves room for a
  // slow run.
  tunnel->SetTraffic(trusted::UapiCounters{.rxBytes = 3000, .txBytes = 5000, .lastHandshakeSec = nowSec - 90});
  app_->lifecycle().TrackTrusted("nat-1", "net", tunnel);

  auto pushes = [&] { return shell_.EventsNamed("item-details"); };
  // Waits for the nth push and returns its one record; on a timeout it returns an empty value so
  // the comparison fails without indexing past the end.
  auto awaitPush = [&](std::size_t n) -> json {
    EXPECT_TRUE(testing::WaitUntil([&] { return pushes().size() >= n; }, 10s)) << "push " << n;
    const auto all = pushes();
    if (all.size() < n) return json::array();
    const json records = all[n - 1].values.at(0);
    EXPECT_EQ(records.size(), 1u) << records.dump();
    return records.empty() ? json::object() : records[0];
  };

  shell_.PageEmits("details-shown", json::array({true}));
  json shown = awaitPush(1);
  ASSERT_TRUE(shown.contains("handshakeAgeSec")) << shown.dump();
  EXPECT_GE(shown["handshakeAgeSec"].get<std::int64_t>(), 90);
  EXPECT_LT(shown["handshakeAgeSec"].get<std::int64_t>(), 150);
  // The age depends on timing, so it is removed before the exact comparison.
  shown.erase("handshakeAgeSec");
  EXPECT_EQ(shown, json::parse(R"({"uuid": "nat-1", "objId": "net", "reconnecting": false, "reconnects": 0,
                                   "bytesOut": 5000, "bytesIn": 3000})"));

  struct Step {
    trusted::LinkStatus link;
    std::optional<trusted::UapiCounters> traffic;
    json want;
  };
  const Step steps[] = {
      // Lost, its counters unreadable meanwhile: only the link state.
      {{.reconnecting = true, .reconnects = 0, .lostBecause = "read: end of stream"}, std::nullopt,
       json::parse(R"({"uuid": "nat-1", "objId": "net", "reconnecting": true, "reconnects": 0})")},
      // Back, on a fresh engine view that has not handshaken yet: no age.
      {{.reconnecting = false, .reconnects = 1, .lostBecause = "read: end of stream"}, trusted::UapiCounters{.rxBytes = 0, .txBytes = 0, .lastHandshakeSec = 0},
       json::parse(R"({"uuid": "nat-1", "objId": "net", "reconnecting": false, "reconnects": 1,
                       "bytesOut": 0, "bytesIn": 0})")},
  };
  std::size_t n = 1;
  for (const auto& step : steps) {
    // Counters change before the link, so the push the link change causes sees the new ones.
    tunnel->SetTraffic(step.traffic);
    tunnel->SetLink(step.link);
    EXPECT_EQ(awaitPush(++n), step.want) << "push " << n;
  }
  const std::string log = LogText();
  // Both link changes are logged with the request's UUID, ObjId and reconnect count.
  EXPECT_NE(log.find(R"("msg":"Trusted connection reconnecting","uuid":"nat-1","objId":"net","reconnects":0)"),
            std::string::npos) << log;
  EXPECT_NE(log.find(R"("msg":"Trusted connection back","uuid":"nat-1","objId":"net","reconnects":1)"),
            std::string::npos) << log;
}

TEST(LiveDetailsText, WaitingFilesNoticeCountsFiles) {
  EXPECT_EQ(WaitingFilesNotice(0), "");
  // Zero and negative counts give no notice; one file takes the singular.
  EXPECT_EQ(WaitingFilesNotice(-1), "");
  EXPECT_TRUE(WaitingFilesNotice(1).starts_with("1 file is still waiting to upload."));
  EXPECT_TRUE(WaitingFilesNotice(12).starts_with("12 files are still waiting to upload."));
}

TEST_F(UiBridgeTest, SecondLaunchShowsTheWindowAndPassesItsArguments) {
  Start();
  // The working directory passed here is not part of the event.
  app_->onSecondInstanceLaunch({"--a", "b c"}, "/home/u");
  ASSERT_TRUE(shell_.WaitForEvents(1, 5s));
  EXPECT_EQ(shell_.Events()[0].name, "launchArgs");
  EXPECT_EQ(shell_.Events()[0].values, json::parse(R"([["--a","b c"]])"));
  EXPECT_EQ(shell_.WindowOps(), (std::vector<std::string>{"unminimise", "show"}));
}

TEST_F(UiBridgeTest, BoundMethodsAnswerThePage) {
  Start();
  struct Case {
    std::string method;
    json args;
    std::optional<json> value;  // nullopt: the call is rejected
    std::string error;          // prefix of the rejection
  };
  // Cases run in order and build on each other: GetSettings sees the theme just saved, and each
  // autostart call changes what the next status reports.
  const Case cases[] = {
      {"GetOS", json::array(), json("linux"), ""},
      {"GetSettings", json::array(), json{{"theme", ""}}, ""},
      {"SaveSettings", json::array({{{"theme", "caldrix"}}}), json(nullptr), ""},
      {"GetSettings", json::array(), json{{"theme", "caldrix"}}, ""},
      {"SaveSettings", json::array({"dark"}), std::nullopt, "settings must be a JSON object"},
      {"GetAutostartStatus", json::array(), json(false), ""},
      {"EnableAutostart", json::array(), json(nullptr), ""},
      {"GetAutostartStatus", json::array(), json(true), ""},
      {"DisableAutostart", json::array(), json(nullptr), ""},
      {"GetAutostartStatus", json::array(), json(false), ""},
      {"OpenVolume", json::array({7, "o"}), std::nullopt, "argument 1 must be a string"},
      {"SendEvent", json::array({"custom", {{"k", 1}}}), json(nullptr), ""},
      {"Log", json::array({"warn", "from the page", {{"view", "settings"}}}), json(nullptr), ""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    if (c.value) {
      ASSERT_TRUE(r) << c.method << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.value) << c.method;
    } else {
      ASSERT_FALSE(r) << c.method;
      // Rejections are checked by prefix only.
      EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error().Text();
    }
  }
  auto info = Call("GetAppInfo", json::array());
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["name"], "Caldrix Client");
  EXPECT_EQ((*info)["logPath"], app_->logPath());
  // SendEvent emits an event named by its first argument with its second as the only value.
  EXPECT_EQ(shell_.EventsNamed("custom").at(0).values, json::parse(R"([{"k":1}])"));
  const std::string log = LogText();
  // Log writes the page's message at the named level with its attributes.
  EXPECT_NE(log.find(R"("level":"WARN","msg":"from the page","view":"settings")"), std::string::npos)
      << log;
  EXPECT_NE(log.find("autostart enabled"), std::string::npos);
}

}  // namespace
}  // namespace caldrix::client
