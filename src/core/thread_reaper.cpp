#include "core/thread_reaper.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace caldrix {
namespace {

// Started on first use: a client that never needs it keeps no thread.
class Reaper {
 public:
  Reaper() : thread_([this] { run(); }) {}
  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void Add(std::thread t) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(t));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;
      std::thread t = std::move(pending_.front());
      pending_.pop_front();
      // The handed-over thread is finishing its last lines; never under the lock.
      lock.unlock();
      t.join();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::thread> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void JoinOrHandOver(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() != std::this_thread::get_id()) {
    t.join();
    return;
  }
  static Reaper reaper;
  reaper.Add(std::move(t));
}

}  // namespace caldrix
