/*
 * Tests ThreadSet. JoinAll returns only when every spawned thread has finished and left the set,
 * including threads spawned by members during the join. A thread of the set may call JoinAll
 * without waiting on itself.
 */
#include "core/thread_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace caldrix {
namespace {

TEST(ThreadSet, JoinAllWaitsForEveryThreadAndThoseTheyStart) {
  ThreadSet set;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> finished{0};
  std::atomic<bool> grandchildDone{false};
  for (int i = 0; i < 3; ++i) {
    set.Spawn([&] {
      // The gate keeps all four first threads running until Size has been read, so 4 is exact.
      opened.wait();
      ++finished;
    });
  }
  // A thread of the set starts another once the gate opens.
  set.Spawn([&] {
    opened.wait();
    set.Spawn([&] {
      opened.wait();
      grandchildDone = true;
    });
  });
  EXPECT_EQ(set.Size(), 4u);
  open.set_value();
  set.JoinAll();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_TRUE(grandchildDone.load());
  EXPECT_EQ(set.Size(), 0u);
}

TEST(ThreadSet, AThreadOfTheSetMayJoinItWithoutJoiningItself) {
  std::atomic<bool> returned{false};
  {
    ThreadSet set;
    std::promise<void> joined;
    set.Spawn([&] {
      set.JoinAll();
      returned = true;
      joined.set_value();
    });
    joined.get_future().wait();
    EXPECT_EQ(set.Size(), 0u);
  }
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace caldrix
