#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/client_road_fixture.hpp"
#include "support/approved_portals.hpp"

// The built client sends the device's details (its portal calls) only to
// portals that are approved: by the administrator's list, or by the user in
// the window, whose answer is remembered.
namespace caldrix::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class PortalApprovalTest : public ClientRoad {
 protected:
  void SetUp() override { StartSim(json::object()); }

  // A launch whose list approves another portal only.
  ClientLaunch WithoutTheSimulatorListed(bool pageInput) {
    ClientLaunch launch;
    launch.env[kApprovedPortalsVar] =
        WriteApprovedPortals(tmp_ + "/other-portals", {"https://portal.example"});
    launch.pageInput = pageInput;
    return launch;
  }
  std::string ShareBulk(const std::string& objId) {
    return Bulk("wdc", json::array({Resource(objId, sim_->url + "/dav/" + objId)}));
  }
  // Calls to the portal itself (the version gate's lookups go to the
  // simulator's compatibility service, which is not a portal).
  std::size_t PortalCalls() {
    std::size_t n = 0;
    for (const auto& c : sim_->Calls()) n += c.value("call", "") != "compatibility";
    return n;
  }
  std::string Refusal() { return "portal " + sim_->url + " is not approved to use Caldrix Client"; }
  json SavedApprovals() {
    const auto saved = json::parse(ReadFile(home_ + "/config/CaldrixClient/settings.json"), nullptr, false);
    return saved.is_object() ? saved.value("approvedPortals", json::array()) : json::array();
  }
};

// Headless, nobody can be asked: the list alone decides.
TEST_F(PortalApprovalTest, AHeadlessClientServesOnlyListedPortals) {
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed);
    StartClient(sim_->caFile, listed ? ClientLaunch{} : WithoutTheSimulatorListed(false));
    const std::string objId = listed ? "listed" : "unlisted";
    const std::size_t callsBefore = PortalCalls();
    const std::string uuid = ShareBulk(objId);
    if (listed) {
      WaitSecrets(uuid, 1);
      EXPECT_EQ(PortalCalls(), callsBefore + 1);
    } else {
      ASSERT_TRUE(WaitStatus("wdc", objId, kError, 20s)) << ReadFile(out_);
      EXPECT_EQ(LastUpdateText(uuid), Refusal());
      EXPECT_EQ(PortalCalls(), callsBefore);
      EXPECT_TRUE(EventValues("portal-approval").empty());
    }
    StopClient();
  }
}

TEST_F(PortalApprovalTest, TheWindowAsksOnceAndTheAnswerIsRemembered) {
  StartClient(sim_->caFile, WithoutTheSimulatorListed(true));
  const std::string first = ShareBulk("first");
  ASSERT_TRUE(WaitUntil([&] { return !EventValues("portal-approval").empty(); }, 20s)) << ReadFile(out_);
  const json question = EventValues("portal-approval")[0];
  ASSERT_EQ(question.size(), 3u);
  EXPECT_EQ(question[1], sim_->url);
  EXPECT_EQ(question[2], "Allow " + sim_->url + " to use Caldrix Client?");
  // Nothing has gone to the portal while the question is open.
  EXPECT_EQ(PortalCalls(), 0u);
  // A page that loads anew is asked again, the same question.
  PageEvent("ui-ready");
  ASSERT_TRUE(WaitUntil([&] { return EventValues("portal-approval").size() == 2; }, 20s));
  EXPECT_EQ(EventValues("portal-approval")[1], question);

  EXPECT_EQ(PageCall("AnswerPortalApproval", json::array({question[0], true})).value("value", json()), true);
  WaitSecrets(first, 1);
  EXPECT_EQ(SavedApprovals(), json::array({sim_->url}));

  // The next request, and the next run, go ahead without a question.
  WaitSecrets(ShareBulk("second"), 1);
  StopClient();
  StartClient(sim_->caFile, WithoutTheSimulatorListed(true));
  WaitSecrets(ShareBulk("third"), 1);
  EXPECT_EQ(EventValues("portal-approval").size(), 2u);
  EXPECT_EQ(PortalCalls(), 3u);
}

TEST_F(PortalApprovalTest, ARefusalInTheWindowEndsTheItemsAndSendsNothing) {
  StartClient(sim_->caFile, WithoutTheSimulatorListed(true));
  const std::string uuid = Bulk("wdc", json::array({Resource("a", sim_->url + "/dav/a"),
                                                    Resource("b", sim_->url + "/dav/b")}));
  ASSERT_TRUE(WaitUntil([&] { return !EventValues("portal-approval").empty(); }, 20s)) << ReadFile(out_);
  const json id = EventValues("portal-approval")[0][0];
  EXPECT_EQ(PageCall("AnswerPortalApproval", json::array({id, false})).value("value", json()), true);
  for (const char* objId : {"a", "b"}) EXPECT_TRUE(WaitStatus("wdc", objId, kError, 20s)) << objId;
  EXPECT_EQ(LastUpdateText(uuid), Refusal());
  EXPECT_EQ(PortalCalls(), 0u);
  EXPECT_EQ(SavedApprovals(), json::array());
  // An answer to a question no longer open changes nothing.
  EXPECT_EQ(PageCall("AnswerPortalApproval", json::array({id, true})).value("value", json()), false);
}

}  // namespace
}  // namespace caldrix::testing
