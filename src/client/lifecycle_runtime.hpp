#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "client/lifecycle.hpp"
#include "records/request_queue.hpp"
#include "core/blocking_pool.hpp"
#include "core/runner.hpp"
#include "api/server.hpp"

namespace caldrix::client {

// The parts of the lifecycle that need Asio, kept out of lifecycle.hpp.
struct Lifecycle::Runtime {
  IoRunner runner{IoRunner::ThreadsForThisMachine()};
  // The loopback API has a thread of its own: page calls never queue behind
  // relay traffic, and one thread serving every connection wakes no other
  // thread per call, which is what set the API's tail latency under load.
  IoRunner apiRunner{1};
  // Every blocking call of the client (mounts, removals, portal transfers,
  // lookups, file writes), kept off the I/O threads; threads start with work.
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>();
  std::unique_ptr<records::RequestQueue> queue;
  // After the runner, so it goes first when the runtime is destroyed.
  std::unique_ptr<api::Server> httpServer;
  bool httpServerStopped = false;

  boost::asio::io_context& io() { return runner.Context(); }
};

}  // namespace caldrix::client
