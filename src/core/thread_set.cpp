/*
 * Spawn starts each thread under the set's mutex and files its handle by id in `running`. When the
 * thread's function returns, it moves its own handle into `ended`. Spawn and JoinAll take handles
 * out under the lock and join them outside it through JoinOrHandOver. The state is shared by
 * pointer with every thread's closure.
 */
#include "core/thread_set.hpp"

#include "core/thread_reaper.hpp"

namespace caldrix {

void ThreadSet::Spawn(std::function<void()> fn) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(state_->mu);
    ended.swap(state_->ended);
    const std::uint64_t id = state_->nextId++;
    // Under the lock: the thread cannot move itself to `ended` before it is listed.
    state_->running.emplace(id, std::thread([state = state_, id, fn = std::move(fn)] {
                              fn();
                              std::lock_guard end(state->mu);
                              // The entry may already be gone when JoinAll has taken the handle
                              // out; then JoinAll joins it, and the thread just returns.
                              if (auto it = state->running.find(id); it != state->running.end()) {
                                state->ended.push_back(std::move(it->second));
                                state->running.erase(it);
                              }
                            }));
  }
  for (auto& t : ended) JoinOrHandOver(t);
}

void ThreadSet::JoinAll() {
  // Repeats because a thread being joined may have started new ones in the meantime.
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(state_->mu);
      all.swap(state_->ended);
      // Threads still running are taken too; joining them waits for them to end.
      for (auto& [id, t] : state_->running) all.push_back(std::move(t));
      state_->running.clear();
    }
    if (all.empty()) return;
    for (auto& t : all) JoinOrHandOver(t);
  }
}

std::size_t ThreadSet::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->running.size() + state_->ended.size();
}

}  // namespace caldrix
