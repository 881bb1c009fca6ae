#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace caldrix {

// Threads that are always joined, never detached: one that has ended is
// joined when the next one starts, so a long-lived owner does not collect
// them, and JoinAll joins the rest.
class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { JoinAll(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  void Spawn(std::function<void()> fn);
  // Returns once every thread has ended, those started meanwhile by threads
  // of the set included. A thread of the set that calls it is handed over
  // to the thread reaper instead of joining itself.
  void JoinAll();
  // Threads started and not yet joined.
  std::size_t Size() const;

 private:
  // Shared with the threads: one handed over may end after the set.
  struct State {
    std::mutex mu;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::thread> running;
    std::vector<std::thread> ended;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace caldrix
