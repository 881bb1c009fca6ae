#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace caldrix::testing {

// A steady clock a test sets by hand; it reads real time until first set.
// Copies share one time, so the reader can be handed out before the test
// moves it.
class ManualClock {
 public:
  using Clock = std::chrono::steady_clock;

  void Set(Clock::time_point t) const {
    std::lock_guard lock(state_->mu);
    state_->fixed = t;
  }
  std::function<Clock::time_point()> Reader() const {
    return [state = state_] {
      std::lock_guard lock(state->mu);
      return state->fixed.value_or(Clock::now());
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::optional<Clock::time_point> fixed;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace caldrix::testing
