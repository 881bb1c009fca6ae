#pragma once

#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace caldrix {

// Owns the io_context that every task of the program runs on, and the few
// threads that run it. Stop() ends the threads; the destructor stops and joins.
class IoRunner {
 public:
  // The client's I/O threads: one per core, at least two so that a step that
  // blocks for a moment (the first trust-store load) never stalls the rest,
  // and at most four. More threads than cores only add hand-offs between
  // them, which slowed each forward's set-up (bench/relay).
  static int ThreadsForThisMachine();

  explicit IoRunner(int threads);
  ~IoRunner();
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& Context();
  // Lets the tasks finish: drops the idle guard and waits up to `grace` for
  // the threads to run out of work, then stops whatever is left.
  void Shutdown(std::chrono::milliseconds grace);
  void Stop();
  void Join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace caldrix
