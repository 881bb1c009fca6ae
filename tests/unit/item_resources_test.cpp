/*
 * Tests ItemResources, which holds what each request started and takes it down again. Trusted
 * tunnels are kept per request uuid and objId, drives are unmounted through the OS manager a hook
 * returns, and forwards are stopped through quit hooks. The fixture routes every teardown action
 * into one shared StopLog, so a test can check both which actions ran and their order. HeldBy
 * decides from a request's type and body what a later Stop should reach.
 */
#include "requests/item_resources.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/recording_os_manager.hpp"
#include "trusted/manager.hpp"

namespace caldrix::requests {
namespace {

// Writes every step of a stop into one list, so the order shows.
struct StopLog {
  // Add and Steps both lock mu, so reading the list never races with a write to it.
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
};

// A tunnel whose Close only logs "close <name>" and signals done. It always reports a client
// request as its close reason, and its IpcGet always fails.
class LoggedTunnel : public trusted::Tunnel {
 public:
  LoggedTunnel(std::shared_ptr<StopLog> log, std::string name)
      : log_(std::move(log)), name_(std::move(name)) {}
  void Close() override {
    log_->Add("close " + name_);
    // Closing done_ makes DoneSignal show the tunnel as ended.
    done_.Close();
  }
  std::pair<std::string, std::optional<Error>> CloseReason() const override {
    return {"client_request", std::nullopt};
  }
  const Done& DoneSignal() const override { return done_; }
  std::string InterfaceName() const override { return name_; }
  Result<std::string> IpcGet() const override { return Fail("no engine behind this stand-in"); }

 private:
  std::shared_ptr<StopLog> log_;
  std::string name_;
  Done done_;
};

class ItemResourcesTest : public ::testing::Test {
 protected:
  ItemResourcesTest() {
    os_->onUnmount = [log = log_](const std::string& drive) {
      // An empty drive name stands for every drive.
      log->Add(drive.empty() ? "unmount all" : "unmount " + drive);
    };
  }
  std::shared_ptr<LoggedTunnel> Tunnel(const std::string& name) {
    return std::make_shared<LoggedTunnel>(log_, name);
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(log_->mu);
    return log_->steps;
  }

  std::shared_ptr<StopLog> log_ = std::make_shared<StopLog>();
  std::shared_ptr<testing::RecordingOsManager> os_ =
      std::make_shared<testing::RecordingOsManager>();
  // Members are initialised in declaration order, so log_ and os_ already exist when these hooks
  // capture them. The hooks return the OS manager, quit the forward at one address, and quit all
  // forwards.
  ItemResources resources_{ItemResourceHooks{
      [os = os_] { return os; },
      [log = log_](const std::string& address) { log->Add("quit " + address); },
      [log = log_] { log->Add("quit all"); }}};
};

// HeldBy copies the uuid and fills objId, drive and forward only when the body's kind matches the
// request type. A p2p body has no drive.
TEST(HeldByTest, NamesWhatTheBodyOfTheRequestsKindHolds) {
  records::Browser2ClientData wdc;
  wdc.Body = records::Browser2ClientWDCBody{};
  wdc.GetWDCBody()->ObjId = "W";
  wdc.GetWDCBody()->DrivePath = "/drives/W";
  wdc.GetWDCBody()->Socket = "127.0.0.1:4000";
  records::Browser2ClientData p2p;
  p2p.Body = records::Browser2ClientP2PBody{};
  p2p.GetP2PBody()->ObjId = "P";
  p2p.GetP2PBody()->Socket = "127.0.0.1:5000";

  struct Case {
    const char* name;
    std::string type;
    const records::Browser2ClientData& item;
    std::string objId, drive, forward;
  };
  const Case cases[] = {
      {"share", "wdc", wdc, "W", "/drives/W", "127.0.0.1:4000"},
      {"endpoint", "p2p", p2p, "P", "", "127.0.0.1:5000"},
      // A body of the other kind names nothing: it is never stopped as such.
      {"p2p body in a share request", "wdc", p2p, "", "", ""},
      {"share body in a p2p request", "p2p", wdc, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldByItem held = HeldBy("u1", c.type, c.item);
    EXPECT_EQ(held.uuid, "u1");
    EXPECT_EQ(held.objId, c.objId);
    EXPECT_EQ(held.drive, c.drive);
    EXPECT_EQ(held.forward, c.forward);
  }
}

TEST_F(ItemResourcesTest, StopTakesDownDriveThenForwardThenTrustedConnectionOnce) {
  resources_.HoldTrusted("u1", "A", Tunnel("A"));
  resources_.HoldTrusted("u1", "B", Tunnel("B"));
  const HeldByItem a{"u1", "A", "/drives/A", "127.0.0.1:4000"};

  // Stop returns the unmount status only when a drive was unmounted, and nothing when no drive was
  // given. Here the status is a success.
  const auto unmounted = resources_.Stop(a);
  ASSERT_TRUE(unmounted.has_value());
  EXPECT_TRUE(*unmounted);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"unmount /drives/A", "quit 127.0.0.1:4000", "close A"}));

  // The trusted connection went with the first stop; B is untouched.
  (void)resources_.Stop({"u1", "A", "", ""});
  EXPECT_EQ(Steps().size(), 3u);
}

TEST_F(ItemResourcesTest, StopReportsTheUnmountOnlyWhenADriveWasUnmounted) {
  // The recording OS manager fails the unmount of this drive with "device busy". Stop still
  // returns that status so the caller sees it.
  os_->failing = "/drives/F";
  const auto failed = resources_.Stop({"u1", "F", "/drives/F", ""});
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(*failed);
  EXPECT_EQ(failed->error().Text(), "device busy");
  // With no drive there is no status to report, even though the forward is quit.
  EXPECT_FALSE(resources_.Stop({"u1", "G", "", "127.0.0.1:1"}).has_value());

  // Before the host layer exists nothing is unmounted, and the rest still stops.
  ItemResources early{ItemResourceHooks{
      [] { return std::shared_ptr<osmanager::OsManager>(); },
      [log = log_](const std::string& address) { log->Add("quit " + address); }, nullptr}};
  EXPECT_FALSE(early.Stop({"u1", "H", "/drives/H", "127.0.0.1:2"}).has_value());
  EXPECT_EQ(Steps(), (std::vector<std::string>{"unmount /drives/F", "quit 127.0.0.1:1",
                                               "quit 127.0.0.1:2"}));
}

// An objId a removal freed may be claimed by another request before the
// first request's task undoes: each stop reaches only its own request's.
TEST_F(ItemResourcesTest, AnObjIdHeldForAnotherRequestIsLeftAlone) {
  // The tunnel is held under u2. A Stop for u1 with the same objId must not close it.
  resources_.HoldTrusted("u2", "A", Tunnel("u2/A"));
  (void)resources_.Stop({"u1", "A", "", ""});
  EXPECT_TRUE(Steps().empty());
  (void)resources_.Stop({"u2", "A", "", ""});
  EXPECT_EQ(Steps(), std::vector<std::string>{"close u2/A"});
}

TEST_F(ItemResourcesTest, OnlyAConnectionStillHeldIsReleasedByItsOwnEnd) {
  auto first = Tunnel("first");
  auto second = Tunnel("second");
  resources_.HoldTrusted("u1", "A", first);
  resources_.HoldTrusted("u1", "A", second);  // a new start replaced it
  // ReleaseTrusted succeeds only for the tunnel currently held under the objId, and removes it.
  // The replaced tunnel and a second release of the same tunnel both fail.
  EXPECT_FALSE(resources_.ReleaseTrusted("A", first.get()));
  EXPECT_TRUE(resources_.ReleaseTrusted("A", second.get()));
  EXPECT_FALSE(resources_.ReleaseTrusted("A", second.get()));

  resources_.HoldTrusted("u1", "B", first);
  (void)resources_.Stop({"u1", "B", "", ""});
  EXPECT_FALSE(resources_.ReleaseTrusted("B", first.get())) << "a stopped item's end is the client's";
}

TEST_F(ItemResourcesTest, StopAllTakesDownEveryKindInOrder) {
  resources_.HoldTrusted("u1", "A", Tunnel("A"));
  resources_.HoldTrusted("u2", "B", Tunnel("B"));
  // StopAll unmounts every drive, quits every forward, then closes each held tunnel. The tunnels
  // are then gone, so the later Stop adds no step.
  resources_.StopAll();
  EXPECT_EQ(Steps(), (std::vector<std::string>{"unmount all", "quit all", "close A", "close B"}));
  (void)resources_.Stop({"u1", "A", "", ""});
  EXPECT_EQ(Steps().size(), 4u);
}

}  // namespace
}  // namespace caldrix::requests
