#include "core/blocking_pool.hpp"

#include <numeric>

namespace caldrix {

BlockingPool::BlockingPool(Limits limits)
    : limits_(limits), maxThreads_(std::accumulate(limits.begin(), limits.end(), std::size_t{0})) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Threads start only under the lock and never once stopping: the list is final.
  for (auto& t : threads_) t.join();
}

std::shared_ptr<BlockingPool> BlockingPool::OrOwn(std::shared_ptr<BlockingPool> given) {
  return given ? std::move(given) : std::make_shared<BlockingPool>();
}

void BlockingPool::Post(BlockingKind kind, std::function<void()> job) {
  const auto k = static_cast<std::size_t>(kind);
  std::lock_guard lock(mu_);
  if (running_[k] >= limits_[k]) {
    waiting_[k].push_back(std::move(job));
    return;
  }
  ++running_[k];
  ready_.push_back({kind, std::move(job)});
  // Every ready job gets a thread that is not running one: ready and
  // running jobs together never outnumber what the limits add up to.
  if (ready_.size() > threads_.size() - busy_ && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

std::size_t BlockingPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t BlockingPool::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    // Work still queued at shutdown is finished first.
    if (ready_.empty()) return;
    Job job = std::move(ready_.front());
    ready_.pop_front();
    ++busy_;
    lock.unlock();
    job.fn();
    job.fn = nullptr;  // its captures go before the next job, outside the lock
    lock.lock();
    --busy_;
    const auto k = static_cast<std::size_t>(job.kind);
    if (!waiting_[k].empty()) {
      ready_.push_back({job.kind, std::move(waiting_[k].front())});
      waiting_[k].pop_front();
    } else {
      --running_[k];
    }
  }
}

}  // namespace caldrix
