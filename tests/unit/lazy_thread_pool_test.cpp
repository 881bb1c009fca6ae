/*
 * Tests LazyThreadPool, which creates its boost::asio thread pool only on the first Get and then
 * keeps that pool. Threads are counted from /proc/self/task, so these checks run only on Linux. A
 * second test checks that concurrent first callers get the same pool, and that Join waits for all
 * work posted to it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/lazy_thread_pool.hpp"

namespace caldrix {
namespace {

std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  // Each entry under /proc/self/task is one thread of the process.
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(LazyThreadPool, StartsNoThreadBeforeItsFirstUseAndItsSizeAfter) {
  const std::size_t before = ThreadsOfThisProcess();
  LazyThreadPool pool(3);
  EXPECT_FALSE(pool.Started());
  EXPECT_EQ(ThreadsOfThisProcess(), before);
  pool.Join();  // unused: nothing to wait for, and it stays unstarted
  EXPECT_FALSE(pool.Started());

  std::promise<std::thread::id> ran;
  boost::asio::post(pool.Get(), [&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_TRUE(pool.Started());
  // get() blocks until the posted task has run, and the task must have run on a pool thread.
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  // At least: a sanitizer may start a helper thread of its own with the first.
  EXPECT_GE(ThreadsOfThisProcess(), before + 3);
}

TEST(LazyThreadPool, ManyFirstUsersShareOnePoolAndJoinWaitsForTheirWork) {
  LazyThreadPool pool(2);
  std::atomic<int> done{0};
  std::vector<boost::asio::thread_pool*> seen(8);
  std::vector<std::thread> users;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    users.emplace_back([&, i] {
      seen[i] = &pool.Get();
      boost::asio::post(*seen[i], [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++done;
      });
    });
  }
  for (auto& u : users) u.join();
  // Every caller racing to be first received the same pool object.
  for (auto* p : seen) EXPECT_EQ(p, seen.front());
  // Join waits for the posted tasks, so all 8 increments are visible without further
  // synchronisation.
  pool.Join();
  EXPECT_EQ(done.load(), 8);
}

}  // namespace
}  // namespace caldrix
