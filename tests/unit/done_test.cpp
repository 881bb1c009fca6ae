/*
 * Tests the concurrency primitives. Done is a one-shot close signal that threads can test or wait
 * on, and Asio coroutines can await through AsyncWait. Once runs its function a single time, makes
 * other callers wait until it has run, and lets a reentrant call return without deadlocking.
 * WaitGroup pairs each Add with a DoneOne, and Wait blocks until every Add is matched.
 */
#include "core/done.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>
#include <vector>

namespace caldrix {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(DoneTest, ClosesExactlyOnceAcrossThreads) {
  Done done;
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  // Eight threads race to Close, and exactly one gets true back.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += done.Close() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(done.IsClosed());
  // Once closed, WaitFor with zero time returns true without waiting.
  EXPECT_TRUE(done.WaitFor(0ms));
}

TEST(DoneTest, CoroutineWakesWhenClosedFromAnotherThread) {
  asio::io_context io;
  Done done;
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // as_tuple hands back an error code instead of throwing; no error means Close woke the wait,
    // not a cancellation.
    auto [ec] = co_await done.AsyncWait(asio::as_tuple(asio::use_awaitable));
    woke = !ec;
  }, asio::detached);
  // Close comes from another thread 20 ms later, while io.run is blocked on the coroutine's wait.
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    done.Close();
  });
  io.run();
  closer.join();
  EXPECT_TRUE(woke);
}

TEST(DoneTest, WaitAfterCloseCompletesAtOnce) {
  asio::io_context io;
  Done done;
  done.Close();
  bool woke = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await done.AsyncWait(asio::use_awaitable);
    woke = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(woke);
}

TEST(DoneTest, LosingSideOfOrIsCancelledAndSignalStillWorks) {
  asio::io_context io;
  Done done;
  std::size_t winner = 99;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Done is never closed here, so the 10 ms timer must finish first. The || operator reports the
    // index of the side that finished first.
    asio::steady_timer timer(io, 10ms);
    auto r = co_await (done.AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    winner = r.index();
  }, asio::detached);
  io.run();
  EXPECT_EQ(winner, 1u);  // the timer won; the wait was withdrawn, or io.run() would hang
  // Close still returns true, so withdrawing the losing wait did not close Done.
  EXPECT_TRUE(done.Close());
}

TEST(OnceTest, SecondCallerDoesNothing) {
  Once once;
  int runs = 0;
  EXPECT_TRUE(once.Do([&] { ++runs; }));
  EXPECT_FALSE(once.Do([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once.Fired());
}

// Runs `f` on a thread of its own; false when it has not returned within 2 s
// (the thread is then left behind, stuck).
template <typename F>
bool ReturnsInTime(F f) {
  // The promise sits in a shared_ptr because a stuck, detached thread can outlive this function
  // and still call set_value.
  auto finished = std::make_shared<std::promise<void>>();
  auto result = finished->get_future();
  std::thread([f = std::move(f), finished] {
    f();
    finished->set_value();
  }).detach();
  return result.wait_for(2s) == std::future_status::ready;
}

TEST(OnceTest, ReentryFromTheFunctionReturnsInsteadOfDeadlocking) {
  auto once = std::make_shared<Once>();
  auto seen = std::make_shared<std::vector<bool>>();
  // once and seen are shared for the same reason: a thread left behind still touches them.
  ASSERT_TRUE(ReturnsInTime([once, seen] {
    once->Do([&] {
      // Inside its own function Once already reports Fired, and a nested Do returns false without
      // running anything.
      seen->push_back(once->Fired());
      seen->push_back(once->Do([] {}));
    });
  }));
  EXPECT_EQ(*seen, (std::vector<bool>{true, false}));
}

TEST(OnceTest, OtherCallersWaitUntilTheFunctionHasRun) {
  Once once;
  std::atomic<bool> finished = false;
  std::atomic<bool> sawFinished = false;
  std::thread first([&] {
    once.Do([&] {
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
  });
  while (!once.Fired()) std::this_thread::yield();
  // The main thread spun until the first thread was inside Do; this Do must block until the 100 ms
  // function ends, so finished reads true afterwards.
  EXPECT_FALSE(once.Do([] {}));
  sawFinished = finished.load();
  first.join();
  EXPECT_TRUE(sawFinished);
}

TEST(WaitGroupTest, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  std::atomic<int> finished = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Add runs before each thread starts, so Wait can never see a zero count too early.
    wg.Add();
    threads.emplace_back([&] {
      std::this_thread::sleep_for(5ms);
      ++finished;
      wg.DoneOne();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished, 4);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace caldrix
