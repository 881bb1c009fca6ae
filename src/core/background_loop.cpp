/*
 * Runs one shared io_context on its own thread, created on the first call to BackgroundExecutor.
 */
#include "core/background_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace caldrix {
namespace {

class BackgroundLoop {
 public:
  BackgroundLoop() : thread_([this] { io_.run(); }) {}
  ~BackgroundLoop() {
    // Timers still waiting at exit are dropped with their handlers.
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor Executor() { return io_.get_executor(); }

 private:
  // The concurrency hint of 1 matches the single thread that runs it.
  boost::asio::io_context io_{1};
  // Keeps run() from returning while no work is queued, so the thread waits instead of exiting.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  // Declared last, so io_ and guard_ are built before the thread starts running io_.
  std::thread thread_;
};

}  // namespace

boost::asio::any_io_executor BackgroundExecutor() {
  static BackgroundLoop loop;
  return loop.Executor();
}

}  // namespace caldrix
