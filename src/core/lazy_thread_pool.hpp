#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <mutex>
#include <optional>

namespace caldrix {

// A thread pool whose threads start with its first use: a client that sits
// idle all day keeps no threads waiting for work that never comes. Once
// started it is an ordinary asio::thread_pool of the given size.
class LazyThreadPool {
 public:
  explicit LazyThreadPool(std::size_t threads) : threads_(threads) {}
  LazyThreadPool(const LazyThreadPool&) = delete;
  LazyThreadPool& operator=(const LazyThreadPool&) = delete;

  // The pool, started on the first call; safe from any thread.
  boost::asio::thread_pool& Get() {
    std::call_once(once_, [this] {
      pool_.emplace(threads_);
      started_.store(true, std::memory_order_release);
    });
    return *pool_;
  }
  bool Started() const { return started_.load(std::memory_order_acquire); }
  // Waits for the work already given to finish; nothing to do when unused.
  void Join() {
    if (Started()) pool_->join();
  }

 private:
  std::size_t threads_;
  std::once_flag once_;
  std::atomic<bool> started_{false};
  std::optional<boost::asio::thread_pool> pool_;
};

}  // namespace caldrix
