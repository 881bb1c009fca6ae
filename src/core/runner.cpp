/*
 * Runs one io_context on a fixed set of threads that each call run() and then, under the mutex,
 * decrement a shared counter and wake any waiter. A work guard keeps run() from returning while
 * the queue is idle. Shutdown drops the guard so the threads leave once their queued handlers are
 * done, waits on the counter for up to the grace period, then Stop and Join end the rest. The
 * destructor calls Stop and Join at once and does not wait for pending work.
 */
#include "core/runner.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace caldrix {

struct IoRunner::Impl {
  // One thread lets Asio keep its ready queue per thread, without a lock.
  explicit Impl(int count) : io(count == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {}
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

IoRunner::IoRunner(int threads) : impl_(std::make_unique<Impl>(threads)) {
  impl_->work.emplace(impl_->io.get_executor());
  // Set before the threads start, so a thread that finishes at once still counts down from the
  // full number.
  impl_->running = threads;
  for (int i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this] {
      impl_->io.run();
      std::lock_guard lock(impl_->mu);
      --impl_->running;
      impl_->cv.notify_all();
    });
  }
}

IoRunner::~IoRunner() {
  Stop();
  Join();
}

int IoRunner::ThreadsForThisMachine() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when it cannot tell; the clamp turns that into 2. With 8
  // cores the result is 4.
  return static_cast<int>(std::clamp(cores, 2U, 4U));
}

boost::asio::io_context& IoRunner::Context() { return impl_->io; }

void IoRunner::Shutdown(std::chrono::milliseconds grace) {
  impl_->work.reset();
  {
    std::unique_lock lock(impl_->mu);
    // Returns early once every thread has left run(); otherwise it gives up after `grace`.
    impl_->cv.wait_for(lock, grace, [this] { return impl_->running == 0; });
  }
  Stop();
  Join();
}

void IoRunner::Stop() {
  impl_->work.reset();
  impl_->io.stop();
}

void IoRunner::Join() {
  for (auto& t : impl_->threads) {
    // A thread cannot join itself, so a call made from one of the runner's own threads skips that
    // thread.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

}  // namespace caldrix
