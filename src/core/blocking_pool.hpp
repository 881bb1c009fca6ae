#pragma once

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace caldrix {

// What a piece of blocking work is; each kind has a limit of its own, so a
// burst of one kind (slow portal transfers) never holds back another
// (a removal the page waits for).
enum class BlockingKind : std::size_t {
  kLookup,          // the version gate's compatibility lookup
  kRemoval,         // a request's removal: drain and unmount
  kMount,           // the host layer: mounts, unmounts, trusted starts
  kPortalTransfer,  // one HTTPS exchange with the portal
  kFiles,           // the page's saves and the trust store's first load
};
inline constexpr std::size_t kBlockingKinds = 5;

// The one place blocking work runs, off the I/O threads. Threads start only
// when work arrives and no started thread is free, so an idle client keeps
// none; there are never more than the limits add up to, so work within its
// kind's limit never waits for a thread.
class BlockingPool {
 public:
  using Limits = std::array<std::size_t, kBlockingKinds>;
  // Lookups 4, removals 2, host calls 4, portal transfers 10 (as many as the
  // request workers), file writes 2.
  static constexpr Limits kDefaultLimits{4, 2, 4, 10, 2};

  explicit BlockingPool(Limits limits = kDefaultLimits);
  // Finishes all work given, then joins its threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // `given` when there is one, else a pool of its own for one owner.
  static std::shared_ptr<BlockingPool> OrOwn(std::shared_ptr<BlockingPool> given);

  // Runs `job` on a pool thread once its kind has room.
  void Post(BlockingKind kind, std::function<void()> job);

  // Runs `fn` on the pool and resumes on the caller's executor with its result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> Run(BlockingKind kind, F fn);

  // Threads started so far, those running a job now, and the most that
  // will ever start.
  std::size_t Threads() const;
  std::size_t Busy() const;
  std::size_t MaxThreads() const { return maxThreads_; }

 private:
  struct Job {
    BlockingKind kind;
    std::function<void()> fn;
  };
  void work();

  const Limits limits_;
  const std::size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::array<std::size_t, kBlockingKinds> running_{};
  std::array<std::deque<std::function<void()>>, kBlockingKinds> waiting_;
  std::deque<Job> ready_;
  std::size_t busy_ = 0;  // threads running a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> BlockingPool::Run(BlockingKind kind, F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  const auto home = co_await asio::this_coro::executor;
  // The frame waits until the job has finished, so the job may use it.
  std::optional<Slot> result;
  std::exception_ptr failure;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        // Counted as work of `home` until the job is gone: its io_context
        // cannot run out of work, and be destroyed, while the completion is
        // still being posted to it.
        auto tracked = asio::prefer(home, asio::execution::outstanding_work.tracked);
        Post(kind, [&, resume, tracked] {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result.emplace();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          asio::post(tracked, [resume] { std::move(*resume)(); });
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace caldrix
