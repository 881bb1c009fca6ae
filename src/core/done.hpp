#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace caldrix {

// A one-shot signal: closed exactly once, observed by any number of waiters,
// from coroutines (AsyncWait, cancellable, so it composes with `||`) or from
// plain threads (Wait/WaitFor). Copies share the same signal.
class Done {
 public:
  // A waiting completion handler with its type erased.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // Delivers `ec` on the handler's own executor, never inline.
    virtual void Complete(boost::system::error_code ec) = 0;
  };

  Done();

  // Closes the signal; true only for the call that actually closed it.
  bool Close() const;
  bool IsClosed() const;

  // Completes with no error once closed, or operation_aborted when cancelled.
  template <typename Token>
  auto AsyncWait(Token&& token) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          Register(state, std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler)),
                   slot);
        },
        token);
  }

  void Wait() const;
  // True when closed within `timeout`.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  template <typename Handler>
  class WaiterFor : public Waiter {
   public:
    explicit WaiterFor(Handler h) : handler_(std::move(h)) {}
    void Complete(boost::system::error_code ec) override {
      auto ex = boost::asio::get_associated_executor(handler_, boost::asio::system_executor());
      boost::asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
    }

   private:
    Handler handler_;
  };

  struct State;
  static void Register(const std::shared_ptr<State>& state, std::unique_ptr<Waiter> waiter,
                       boost::asio::cancellation_slot slot);
  std::shared_ptr<State> state_;
};

// Runs a function at most once; later callers wait for the first to finish,
// then do nothing. Returns whether this call ran it.
class Once {
 public:
  // Runs `f` for the first caller only. Other callers return once it has run;
  // a call from within `f` itself returns false at once, since waiting for
  // its own caller could never end.
  template <typename F>
  bool Do(F&& f) {
    {
      std::unique_lock lock(mu_);
      if (state_ != State::Idle) {
        if (runner_ != std::this_thread::get_id()) {
          ran_.wait(lock, [this] { return state_ == State::Done; });
        }
        return false;
      }
      state_ = State::Running;
      runner_ = std::this_thread::get_id();
    }
    struct Finish {
      Once& once;
      ~Finish() {
        {
          std::lock_guard lock(once.mu_);
          once.state_ = State::Done;
          once.runner_ = {};
        }
        once.ran_.notify_all();
      }
    } finish{*this};
    f();
    return true;
  }
  // True from the moment the first call began.
  bool Fired() const {
    std::lock_guard lock(mu_);
    return state_ != State::Idle;
  }

 private:
  enum class State { Idle, Running, Done };
  mutable std::mutex mu_;
  std::condition_variable ran_;
  State state_ = State::Idle;
  std::thread::id runner_;
};

// Counts running tasks; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void DoneOne();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace caldrix
