/*
 * Integration tests that remove items from the registry while a request task is still working on
 * them. Each test scripts the simulated portal through StartWithClient and starts a request built
 * by MakeRequest. It then removes an item at a chosen moment: during a delayed createSession,
 * inside the fake OS's mount hook, or inside a wrapped startTunnel callback. Checks read the
 * task's published updates, the registry, and what the fake OS or the tunnel service recorded. The
 * last test checks that two requests mounting at the same time get different drive letters.
 */
#include <gtest/gtest.h>

#include <set>

#include "forward/tunnel_service.hpp"
#include "support/request_task_fixture.hpp"
#include "requests/registry.hpp"
#include "support/loopback_peers.hpp"

// Items removed while their request task is still working on them: the task
// never reaches a removed item, never reports it again, and undoes what it
// made for it.
namespace caldrix::testing {
namespace {

using nlohmann::json;

class RequestRemovalTest : public RequestTaskTest {
 protected:
  // The objIds named as the fifth value of the updates after `from`.
  std::vector<std::string> ReportedObjIds(std::size_t from) {
    std::vector<std::string> out;
    const auto updates = Updates();
    for (std::size_t i = from; i < updates.size(); ++i) {
      // Updates with five values or fewer, such as the opening update with four, add nothing, so
      // only per-item reports are collected.
      if (updates[i].values.size() > 4) out.push_back(updates[i].values[4]);
    }
    return out;
  }
  static std::vector<std::string> ObjIdsOf(const json& items) {
    std::vector<std::string> out;
    // A missing objId gives an empty string, but at() throws when an item has no body.
    for (const auto& item : items) out.push_back(item.at("body").value("objId", ""));
    return out;
  }
};

TEST_F(RequestRemovalTest, AnItemRemovedDuringTheSessionPhaseIsSkippedAndTheRestGoOn) {
  // The second session is slow to come, and the first item goes meanwhile.
  StartWithClient({{"failures", json::array({{{"call", "createSession"}, {"bulkIndex", 1}, {"delayMs", 1500}}})}});
  auto request = MakeRequest("wdc", 3, "wdc");
  Start(request);
  ASSERT_TRUE(WaitUntil([&] { return Updates().size() >= 2; }, 15s));  // obj-0's secret
  // Counting starts after this point, so obj-0's own earlier report is left out of the checks
  // below.
  const std::size_t seen = Updates().size();
  const auto removed = registry_->Remove("req-1", "obj-0");
  // The removal hands back exactly the one removed item.
  ASSERT_EQ(removed.items.size(), 1u);

  ASSERT_TRUE(WaitUntil([&] { return ReportedObjIds(seen).size() >= 2; }, 15s));
  // After the removal only the remaining items are reported, in their original order.
  EXPECT_EQ(ReportedObjIds(seen), (std::vector<std::string>{"obj-1", "obj-2"}));
  const auto last = Updates().back().values;
  // The item list carried as the third value of the last update no longer contains obj-0.
  EXPECT_EQ(ObjIdsOf(last[2]), (std::vector<std::string>{"obj-1", "obj-2"}));
  for (const auto& objId : {"obj-1", "obj-2"}) {
    const auto item = registry_->Item("req-1", objId);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Status, records::ItemStatus::WAITING_VALIDATION) << objId;
    EXPECT_FALSE(item->Secret.empty()) << objId;
  }
  // The bulk went on with the key of the removed item's step.
  const auto sessions = CreateSessions();
  // The removed item's createSession had already been made before the removal, so the total stays
  // at one call per original item.
  ASSERT_EQ(sessions.size(), 3u);
  // The task is still open and waiting for operations, so the removal did not end it.
  EXPECT_FALSE(taskEnded_.IsClosed());
}

TEST_F(RequestRemovalTest, ADriveMountedForARemovedItemIsUnmountedAndNeverReported) {
  StartWithClient({{"credentials", {{"webdav", json::array({{{"fakeUsername", "u"}}})}}}});
  auto request = MakeRequest("wdc", 2, "wdc");
  Start(request);
  // Three updates: the opening one plus a secret for each of the two items.
  ASSERT_TRUE(WaitUpdates(3));
  // The page removes obj-0 while its drive is being mounted.
  os_->onMount = [this](const std::string& objId) {
    // The removal runs inside the mount hook, so the mount has already been recorded by the time
    // the item disappears.
    if (objId == "obj-0") (void)registry_->Remove("req-1", "obj-0");
  };
  const std::size_t seen = Updates().size();
  ASSERT_TRUE(Send(request, "askCredential", json::object()));
  ASSERT_TRUE(WaitUntil([&] { return ReportedObjIds(seen) == std::vector<std::string>{"obj-1"}; }, 15s));

  const auto mounts = os_->Mounts();
  // Both mounts took place, because obj-0 was removed only during its own mount.
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].objId, "obj-0");
  EXPECT_EQ(mounts[1].objId, "obj-1");
  // Unmounting happens some time after the removal, so the test polls under the fake OS's lock
  // until exactly obj-0's letter has been unmounted.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(os_->mu);
    return os_->unmounted == std::vector<std::string>{mounts[0].letter};
  }, 15s));
  const auto kept = registry_->Item("req-1", "obj-1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status, records::ItemStatus::SUCCESS);
  // The kept item records the letter of its own mount as its drive path.
  EXPECT_EQ(kept->GetWDCBody()->DrivePath, mounts[1].letter);
  EXPECT_NE(mounts[0].letter, mounts[1].letter);
  EXPECT_FALSE(registry_->Item("req-1", "obj-0"));
  EXPECT_FALSE(taskEnded_.IsClosed());
}

TEST_F(RequestRemovalTest, AForwardOpenedForARemovedItemIsClosedAtOnce) {
  // The echo server is the upstream that each forward relays to.
  TcpEchoServer service;
  StartWithClient(
      {{"credentials",
        {{"p2p", json::array({{{"p2pKey", "lp-key"}, {"p2pMode", "localproxy"}, {"upstreamAddress", "127.0.0.1"}}})}}},
       {"tunnels", json::array({{{"key", "lp-key"}, {"mode", "localproxy"}, {"upstream", service.Address()}}})}});
  auto tunnels = std::shared_ptr<forward::TunnelService>(
      forward::NewReverseProxyService(runner_.Context(), log::Logger()));
  // Held through a shared_ptr so the quitTunnel lambda keeps its own copy; it is read under mu_
  // further down.
  auto quit = std::make_shared<std::vector<std::string>>();
  std::string opened0;
  configureEnv_ = [&](requests::RequestTaskEnv& env) {
    env.startTunnel = [&, tunnels](const std::string& uuid, const std::string& objId, const std::string& secret,
                                   int port, const std::string& upstream, const std::string& downstream) {
      auto address = tunnels->StartTunnel(uuid, objId, secret, port, upstream, downstream);
      // The removal lands just as the forward has opened.
      if (objId == "obj-0") {
        // opened0 is filled only when the forward actually opened; the assertion further down
        // requires that it did.
        if (address) opened0 = *address;
        (void)registry_->Remove("req-1", "obj-0");
      }
      return address;
    };
    env.quitTunnel = [&, tunnels, quit](const std::string& address) {
      {
        std::lock_guard lock(mu_);
        quit->push_back(address);
      }
      tunnels->QuitTunnel(address);
    };
  };
  auto request = MakeRequest("p2p", 2, "p2p");
  Start(request);
  ASSERT_TRUE(WaitUpdates(3));
  const std::size_t seen = Updates().size();
  ASSERT_TRUE(Send(request, "askCredentialP2P", json::object()));
  // Only obj-1 is reported, even though obj-0's forward opened first.
  ASSERT_TRUE(WaitUntil([&] { return ReportedObjIds(seen) == std::vector<std::string>{"obj-1"}; }, 15s));

  ASSERT_FALSE(opened0.empty());
  {
    std::lock_guard lock(mu_);
    // Exactly one forward was closed: the removed item's. obj-1's forward is left open.
    EXPECT_EQ(*quit, std::vector<std::string>{opened0});
  }
  // Polled, because the listener may keep accepting for a short while after QuitTunnel.
  EXPECT_TRUE(WaitUntil([&] { return !TcpClient(opened0).Connected(); }, 5s))
      << "the removed item's forward still listens";
  const auto kept = registry_->Item("req-1", "obj-1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status, records::ItemStatus::SUCCESS);
  // The kept item's socket still relays to the echo server.
  EXPECT_TRUE(TcpClient(kept->GetP2PBody()->Socket).Connected());
  // Closes the remaining forwards before the tunnel service and the echo server go out of scope.
  tunnels->QuitAllTunnels();
}

TEST_F(RequestRemovalTest, TwoRequestsAskingTogetherGetDifferentDriveLetters) {
  StartWithClient({{"credentials", {{"webdav", json::array({{{"fakeUsername", "u"}}})}}}});
  auto first = MakeRequest("wdc", 1, "wdc");
  // Renames the single item so the two requests do not share an objId or a share URL.
  auto second = MakeRequest("wdc", 1, "wdc", [&](auto& items) {
    auto* body = items[0].GetWDCBody();
    body->ObjId = "other-0";
    body->Url = sim_->url + "/dav/other-0";
  });
  // A UUID distinct from the first request's req-1.
  second->UUID = "req-2";
  Start(first);
  Start(second);
  // Two opening updates plus one secret for each request.
  ASSERT_TRUE(WaitUpdates(4));
  ASSERT_TRUE(Send(first, "askCredential", json::object()));
  ASSERT_TRUE(Send(second, "askCredential", json::object()));
  // Both credential requests are in flight together before the test waits for the two mounts.
  ASSERT_TRUE(WaitUntil([&] { return os_->Mounts().size() == 2; }, 15s));
  const auto mounts = os_->Mounts();
  EXPECT_NE(mounts[0].letter, mounts[1].letter);
  // The two letters are compared as a set, because the order in which the two requests mount is
  // not fixed.
  EXPECT_EQ((std::set<std::string>{mounts[0].letter, mounts[1].letter}), (std::set<std::string>{"G", "H"}));
}

}  // namespace
}  // namespace caldrix::testing
