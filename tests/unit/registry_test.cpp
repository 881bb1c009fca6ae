/*
 * Checks Registry, which admits requests by UUID up to a capacity, lets each objId be held by one
 * request at a time, hands removed items back, and reserves drive letters for items. Tests build
 * requests with MakeRequest and race calls with OnThreads. Racy cases repeat over many rounds,
 * each with a fresh Registry, so a bad interleaving shows up. Results are read from Register's
 * fields and cross-checked through Owner, Find, ObjIds, Item and All.
 */
#include "requests/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

namespace caldrix::requests {
namespace {

using records::ItemStatus;

// One item per objId, in order, each carrying the request's UUID and type. A type of "p2p" gives
// P2P bodies and any other type gives WDC bodies, which decides which body getter a test may use.
RequestPtr MakeRequest(const std::string& uuid, const std::vector<std::string>& objIds,
                       const std::string& type = "wdc") {
  std::vector<records::Browser2ClientData> items;
  for (const auto& objId : objIds) {
    records::Browser2ClientData d;
    d.Type = type;
    d.UUID = uuid;
    if (type == "p2p") {
      records::Browser2ClientP2PBody b;
      b.ObjId = objId;
      d.Body = b;
    } else {
      records::Browser2ClientWDCBody b;
      b.ObjId = objId;
      d.Body = b;
    }
    items.push_back(d);
  }
  auto r = std::make_shared<records::Browser2ClientRequest>(std::move(items));
  r->UUID = uuid;
  r->Type = type;
  return r;
}

// Runs `fn(i)` on `n` threads that start together.
template <class F>
void OnThreads(int n, F fn) {
  // Every thread waits here until all n have arrived, so the calls to fn overlap instead of
  // running in creation order.
  std::barrier start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

// Sixteen requests each ask for X plus an objId of their own, so all are admitted yet only one may
// get X. That means 15 must report X as taken, and Owner and a scan of every request's items must
// name the same single holder.
TEST(RegistryTest, ExactlyOneOfManySimultaneousRequestsForAnObjIdWins) {
  for (int round = 0; round < 20; ++round) {
    Registry registry;
    std::atomic<int> accepted = 0;
    std::atomic<int> refused = 0;
    OnThreads(16, [&](int i) {
      const auto a = registry.Register(MakeRequest("u" + std::to_string(i), {"X", "own-" + std::to_string(i)}));
      // Every request still has its own item, so each is admitted; only
      // one of them may hold X.
      if (a.accepted) ++accepted;
      if (a.taken == std::vector<std::string>{"X"}) ++refused;
    });
    EXPECT_EQ(accepted, 16);
    EXPECT_EQ(refused, 15);
    const auto owner = registry.Owner("X");
    ASSERT_TRUE(owner);
    ASSERT_NE(registry.Find(*owner), nullptr);
    EXPECT_EQ(registry.ObjIds(*owner)[0], "X");
    int holders = 0;
    // A loser was accepted for its own objId, so it is in All, but Item must find no X in it.
    for (const auto& r : registry.All()) holders += registry.Item(r->UUID, "X").has_value();
    EXPECT_EQ(holders, 1) << "round " << round;
  }
}

// Capacity 2. A request whose only objId is already held is refused without full, and a reused
// UUID is refused. With u1 and u3 in, u4 gets full and claims nothing, so D stays unowned and both
// counts stay 2.
TEST(RegistryTest, RegisterRefusesEmptyDuplicateAndOverflowingRequests) {
  Registry registry(2);
  EXPECT_TRUE(registry.Register(MakeRequest("u1", {"A"})).accepted);
  const auto allTaken = registry.Register(MakeRequest("u2", {"A"}));
  EXPECT_FALSE(allTaken.accepted);
  EXPECT_FALSE(allTaken.full);
  EXPECT_EQ(allTaken.taken, std::vector<std::string>{"A"});
  EXPECT_FALSE(registry.Register(MakeRequest("u1", {"B"})).accepted);  // UUID in use
  EXPECT_TRUE(registry.Register(MakeRequest("u3", {"C"})).accepted);
  const auto full = registry.Register(MakeRequest("u4", {"D"}));
  EXPECT_TRUE(full.full);
  EXPECT_FALSE(full.accepted);
  EXPECT_FALSE(registry.Owner("D"));
  EXPECT_EQ(registry.Size(), 2u);
  EXPECT_EQ(registry.OwnedObjIds(), 2u);
  EXPECT_FALSE(registry.Register(nullptr).accepted);
}

TEST(RegistryTest, RemovalHandsBackTheItemsAndFreesOnlyItsOwnObjIds) {
  Registry registry;
  auto u1 = MakeRequest("u1", {"A", "B"});
  ASSERT_TRUE(registry.Register(u1).accepted);
  // The DrivePath written here reappears on the item Remove returns, so removal hands back the
  // edited item.
  ASSERT_TRUE(registry.Edit("u1", "A", [](auto&, records::Browser2ClientData& item) {
    item.GetWDCBody()->DrivePath = "G";
  }));
  ASSERT_TRUE(registry.Register(MakeRequest("u2", {"C"})).accepted);

  // An objId the request lacks returns the request but no items; an unknown UUID returns no
  // request.
  const auto none = registry.Remove("u1", "Z");
  EXPECT_EQ(none.request, u1);
  EXPECT_TRUE(none.items.empty());
  EXPECT_FALSE(registry.Remove("nobody", "A").request);

  const auto partial = registry.Remove("u1", "A");
  ASSERT_EQ(partial.items.size(), 1u);
  EXPECT_EQ(partial.items[0].GetWDCBody()->DrivePath, "G");
  EXPECT_FALSE(partial.whole);
  EXPECT_FALSE(registry.Owner("A"));
  EXPECT_EQ(registry.ObjIds("u1"), std::vector<std::string>{"B"});
  // The removed item can no longer be reached by its objId.
  EXPECT_FALSE(registry.Item("u1", "A"));
  EXPECT_FALSE(registry.Edit("u1", "A", [](auto&, auto&) { ADD_FAILURE() << "edited a removed item"; }));

  // An empty objId removes the whole request. Only B is returned because A left earlier, and u2's
  // C is untouched.
  const auto whole = registry.Remove("u1", "");
  EXPECT_TRUE(whole.whole);
  EXPECT_EQ(whole.items.size(), 1u);
  EXPECT_EQ(registry.Find("u1"), nullptr);
  EXPECT_FALSE(registry.Edit("u1", "B", [](auto&, auto&) {}));
  EXPECT_EQ(registry.Owner("C"), "u2");
}

TEST(RegistryTest, APartialRemovalNeverFreesAnObjIdAnotherRequestHolds) {
  // The removal of A from u1 races with u2 claiming A as soon as it is
  // free: whoever comes second, A ends up held by u2 alone.
  for (int round = 0; round < 200; ++round) {
    Registry registry;
    ASSERT_TRUE(registry.Register(MakeRequest("u1", {"A", "B"})).accepted);
    std::atomic<bool> claimed = false;
    // Thread 0 removes A twice while thread 1 keeps trying to register u2 for A, yielding between
    // tries.
    OnThreads(2, [&](int i) {
      if (i == 0) {
        (void)registry.Remove("u1", "A");
        // A second removal of the same objId from u1 finds nothing of it.
        (void)registry.Remove("u1", "A");
      } else {
        while (!registry.Register(MakeRequest("u2", {"A"})).accepted) std::this_thread::yield();
        claimed = true;
      }
    });
    ASSERT_TRUE(claimed);
    // Had the second removal released A after u2 claimed it, A would have no owner here.
    EXPECT_EQ(registry.Owner("A"), "u2") << "round " << round;
    EXPECT_TRUE(registry.Item("u2", "A"));
  }
}

// MarkError returns how many items it marked, with an empty objId meaning all. UpdateEvent returns
// [type, UUID, items, message, objId], with four elements when no objId is given, or nothing once
// the request is gone.
TEST(RegistryTest, OneUpdatePayloadAndOneErrorPath) {
  Registry registry;
  ASSERT_TRUE(registry.Register(MakeRequest("u1", {"A", "B"}, "p2p")).accepted);
  EXPECT_TRUE(registry.SetAllStatus("u1", records::ItemStatus::CONNECTING));
  EXPECT_EQ(registry.MarkError("u1", "B"), 1u);
  const auto event = registry.UpdateEvent("u1", "Connected", std::string("B"));
  ASSERT_TRUE(event);
  ASSERT_EQ(event->size(), 5u);
  EXPECT_EQ((*event)[0], "p2p");
  EXPECT_EQ((*event)[1], "u1");
  ASSERT_EQ((*event)[2].size(), 2u);
  // Status is the enum's integer value; items keep request order, so index 1 is B.
  EXPECT_EQ((*event)[2][0]["status"], static_cast<int>(records::ItemStatus::CONNECTING));
  EXPECT_EQ((*event)[2][1]["status"], static_cast<int>(records::ItemStatus::ERROR));
  EXPECT_EQ((*event)[3], "Connected");
  EXPECT_EQ((*event)[4], "B");
  EXPECT_EQ(registry.UpdateEvent("u1", "no objId", std::nullopt)->size(), 4u);

  EXPECT_EQ(registry.MarkError("u1", ""), 2u);
  EXPECT_EQ(registry.MarkError("u1", "gone"), 0u);
  (void)registry.Remove("u1", "");
  EXPECT_FALSE(registry.UpdateEvent("u1", "after", std::nullopt));
  EXPECT_EQ(registry.MarkError("u1", ""), 0u);
  EXPECT_FALSE(registry.SetAllStatus("u1", records::ItemStatus::SUCCESS));
}

// A host that sees no reservations: it always offers the same first letters,
// and like the real one it names the shortfall beside those it found.
records::DriveLetters FirstFree(int count) {
  static const std::vector<std::string> letters = {"G", "H", "I", "J", "K"};
  // A count of 7 returns all five letters plus the shortfall error; a count of 2 returns G and H
  // with no error.
  records::DriveLetters out{{letters.begin(), letters.begin() + std::min<int>(count, 5)}, {}};
  if (count > 5) out.error = Error::New("not enough available drive letters found (found 5)");
  return out;
}

// The host returns the same first letters to both threads, so only the registry's reservations
// keep them apart: together they must get G, H and I, each once.
TEST(RegistryTest, DriveLettersAreReservedWhenPicked) {
  Registry registry;
  ASSERT_TRUE(registry.Register(MakeRequest("u1", {"A"})).accepted);
  ASSERT_TRUE(registry.Register(MakeRequest("u2", {"B", "C"})).accepted);
  std::vector<std::string> first, second;
  OnThreads(2, [&](int i) {
    auto got = i == 0 ? registry.ReserveDriveLetters("u1", {"A"}, FirstFree)
                      : registry.ReserveDriveLetters("u2", {"B", "C"}, FirstFree);
    ASSERT_TRUE(got) << got.error().Text();
    (i == 0 ? first : second) = *got;
  });
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 2u);
  const std::set<std::string> all = {first[0], second[0], second[1]};
  EXPECT_EQ(all, (std::set<std::string>{"G", "H", "I"}));

  // Three of the host's five letters are reserved, leaving only J and K, so the error counts 2
  // found against 3 requested.
  auto tooMany = registry.ReserveDriveLetters("u1", {"X", "Y", "Z"}, FirstFree);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Text(), "not enough available drive letters found (found 2, requested 3)");
  auto hostFails = registry.ReserveDriveLetters("u1", {"X"}, [](int) {
    return records::DriveLetters{{}, Error::New("no drives folder")};
  });
  ASSERT_FALSE(hostFails);
  EXPECT_EQ(hostFails.error().Text(), "no drives folder");

  // Removing u2's items, or releasing one letter, frees them again.
  (void)registry.Remove("u2", "");
  registry.ReleaseDriveLetter(first[0]);
  // Nothing is reserved any more, so the host's first three letters come back in order.
  auto again = registry.ReserveDriveLetters("u1", {"A", "X", "Y"}, FirstFree);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<std::string>{"G", "H", "I"}));
}

// The host asked for the reserved letters as well finds fewer than that,
// yet enough unreserved ones for the new request: those are used.
TEST(RegistryTest, AHostShortfallStillServesARequestItCanCover) {
  Registry registry;
  ASSERT_TRUE(registry.Register(MakeRequest("u1", {"A", "B", "C"})).accepted);
  ASSERT_TRUE(registry.Register(MakeRequest("u2", {"D", "E"})).accepted);
  ASSERT_TRUE(registry.ReserveDriveLetters("u1", {"A", "B", "C"}, FirstFree));
  // The reserved letters are mounted now: the host no longer offers them.
  std::vector<int> asked;
  // The registry asks for u1's three reserved letters plus the two it needs, 5 in all. The host
  // offers only J and K with an error, but both are unreserved and cover two items, so they are
  // returned and the error is dropped.
  auto got = registry.ReserveDriveLetters("u2", {"D", "E"}, [&](int count) {
    asked.push_back(count);
    const std::vector<std::string> free = {"J", "K"};
    return records::DriveLetters{free, Error::New("not enough available drive letters found (found 2, requested 5)")};
  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"J", "K"}));
  EXPECT_EQ(asked, (std::vector<int>{5}));
  // One more item than that is too many, and says so in the request's terms.
  ASSERT_TRUE(registry.Register(MakeRequest("u3", {"F"})).accepted);
  // J and K are now reserved by u2, so none of the offered letters is usable and the host's text
  // is replaced by 0 found against 1 requested.
  auto none = registry.ReserveDriveLetters("u3", {"F"}, [](int) {
    return records::DriveLetters{{"J", "K"}, Error::New("not enough")};
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "not enough available drive letters found (found 0, requested 1)");
}

}  // namespace
}  // namespace caldrix::requests
