/*
 * Tests BlockingPool, which runs blocking jobs of several kinds on threads it starts only when
 * work needs one, caps how many jobs of each kind run at once, and reuses idle threads. Post
 * queues a job with no result; Run is awaited from a coroutine and hands back the job's value, its
 * completion or its exception on the awaiting executor. Destroying the pool still runs every job
 * it was given. Gate is shared state that holds jobs until the test opens it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/blocking_pool.hpp"
#include "support/thread_count.hpp"

namespace caldrix {
namespace {

namespace asio = boost::asio;

using testing::ThreadsOfThisProcess;

// Holds jobs until opened.
struct Gate {
  std::promise<void> open;
  // A shared future lets any number of jobs wait on the same gate; one set_value on open releases
  // them all.
  std::shared_future<void> opened = open.get_future().share();
};

TEST(BlockingPool, StartsNoThreadBeforeWorkAndOnlyAsManyAsTheWorkNeeds) {
  const std::size_t before = ThreadsOfThisProcess();
  BlockingPool pool;
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_EQ(ThreadsOfThisProcess(), before);

  for (int i = 0; i < 3; ++i) {
    std::promise<std::thread::id> ran;
    pool.Post(BlockingKind::kFiles, [&] { ran.set_value(std::this_thread::get_id()); });
    // get() blocks until the job has run, and the thread id shows it ran off the test thread; the
    // following wait for Busy to reach zero keeps the next job from finding the thread still
    // occupied and starting another.
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
    while (pool.Busy() != 0) std::this_thread::yield();
  }
  // One job at a time: the first thread serves them all.
  EXPECT_EQ(pool.Threads(), 1u);
  EXPECT_LE(pool.Threads(), pool.MaxThreads());
}

TEST(BlockingPool, AKindAtItsLimitWaitsWhileOtherKindsRun) {
  // Five per-kind limits; the test expects the lookups to peak at two, the first value here.
  BlockingPool::Limits limits{2, 1, 1, 1, 1};
  Gate gate;
  std::atomic<int> running{0}, most{0}, finished{0};
  std::promise<void> twoRunning;
  std::atomic<bool> told{false};
  BlockingPool pool(limits);  // last, so it ends before what its jobs touch
  for (int i = 0; i < 3; ++i) {
    pool.Post(BlockingKind::kLookup, [&] {
      const int now = ++running;
      most = std::max(most.load(), now);
      // exchange lets only the first job to see two running set the promise, since setting it
      // twice would throw.
      if (now == 2 && !told.exchange(true)) twoRunning.set_value();
      gate.opened.wait();
      --running;
      ++finished;
    });
  }
  // From here two lookups hold their kind's slots and the third is queued.
  twoRunning.get_future().wait();
  // The lookups fill their kind; a removal still gets a thread at once.
  std::promise<void> removed;
  pool.Post(BlockingKind::kRemoval, [&] { removed.set_value(); });
  removed.get_future().wait();
  // Three threads are the two running lookups plus the removal.
  EXPECT_EQ(pool.Threads(), 3u) << "the third lookup must wait for its kind, not take a thread";
  EXPECT_EQ(finished.load(), 0);

  gate.open.set_value();
  while (finished.load() < 3) std::this_thread::yield();
  EXPECT_EQ(most.load(), 2);
  // Once the gate opens, the third lookup runs on a thread already started, so the count stays at
  // three.
  EXPECT_EQ(pool.Threads(), 3u);
}

TEST(BlockingPool, RunHandsBackResultsVoidsAndFailuresOnTheCallersExecutor) {
  BlockingPool pool;
  asio::io_context io;
  std::thread::id poolThread;
  auto run = [&]() -> asio::awaitable<int> {
    const int value = co_await pool.Run(BlockingKind::kMount, [&] {
      poolThread = std::this_thread::get_id();
      return 41;
    });
    // The coroutine must resume on the io_context, not on the pool thread that ran the job.
    EXPECT_TRUE(io.get_executor().running_in_this_thread());
    bool voidRan = false;
    co_await pool.Run(BlockingKind::kMount, [&] { voidRan = true; });
    EXPECT_TRUE(voidRan);
    EXPECT_TRUE(io.get_executor().running_in_this_thread());
    bool caught = false;
    try {
      // An exception thrown by the job is rethrown at the co_await.
      co_await pool.Run(BlockingKind::kMount, []() -> int { throw std::runtime_error("mount failed"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "mount failed";
    }
    EXPECT_TRUE(caught);
    co_return value + 1;
  };
  // use_future gives a std::future of the coroutine's result; io.run returns once it finishes,
  // giving 41 + 1 = 42.
  auto result = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 42);
  EXPECT_NE(poolThread, std::this_thread::get_id());
  EXPECT_NE(poolThread, std::thread::id());
}

TEST(BlockingPool, ManyPostersShareItAndItsEndFinishesEveryJobGiven) {
  std::atomic<int> done{0};
  // The gate outlives the pool: the pool's end runs the jobs still waiting on it.
  Gate gate;
  {
    // With every kind limited to one and all jobs of one kind, the eight jobs queue behind one
    // thread.
    BlockingPool pool(BlockingPool::Limits{1, 1, 1, 1, 1});
    std::vector<std::thread> posters;
    for (int i = 0; i < 8; ++i) {
      posters.emplace_back([&] {
        pool.Post(BlockingKind::kPortalTransfer, [&] {
          gate.opened.wait();
          ++done;
        });
      });
    }
    for (auto& p : posters) p.join();
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(pool.Threads(), 1u);
    gate.open.set_value();
  }
  // Leaving the scope destroys the pool, which returns only after all eight jobs have run.
  EXPECT_EQ(done.load(), 8);
}

}  // namespace
}  // namespace caldrix
