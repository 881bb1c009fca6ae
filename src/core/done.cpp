/*
 * Done's state lives in one State behind a shared_ptr, so copies share it. Threads block on its
 * condition variable. Async waiters wait in a map keyed by id until Close takes them all or a
 * cancellation removes one. WaitGroup is a counter guarded by a mutex.
 */
#include "core/done.hpp"

#include <boost/asio/error.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace caldrix {

namespace asio = boost::asio;

struct Done::State {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters;
};

Done::Done() : state_(std::make_shared<State>()) {}

bool Done::Close() const {
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    state_->closed = true;
    // The waiters are taken out under the lock and completed after it is released; a second Close
    // finds `closed` set and returns false.
    waiters.swap(state_->waiters);
  }
  state_->cv.notify_all();
  for (auto& [id, waiter] : waiters) waiter->Complete({});
  return true;
}

bool Done::IsClosed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

void Done::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->closed; });
}

bool Done::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [this] { return state_->closed; });
}

void Done::Register(const std::shared_ptr<State>& state, std::unique_ptr<Waiter> waiter,
                    asio::cancellation_slot slot) {
  std::unique_lock lock(state->mu);
  // A waiter registered after the close completes at once with no error, outside the lock.
  if (state->closed) {
    lock.unlock();
    waiter->Complete({});
    return;
  }
  const std::uint64_t id = state->nextId++;
  if (slot.is_connected()) {
    // The slot outlives neither the waiter nor a completion: if the signal
    // closes first, the entry is gone and the cancellation finds nothing.
    slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
      auto st = weak.lock();
      if (!st) return;
      std::unique_ptr<Waiter> w;
      {
        std::lock_guard l(st->mu);
        auto it = st->waiters.find(id);
        if (it == st->waiters.end()) return;
        w = std::move(it->second);
        st->waiters.erase(it);
      }
      w->Complete(asio::error::operation_aborted);
    });
  }
  state->waiters.emplace(id, std::move(waiter));
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::DoneOne() {
  std::lock_guard lock(mu_);
  // Wait ends once the count is zero or below, so extra DoneOne calls release it as well.
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

}  // namespace caldrix
