#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace caldrix {

// One io_context on one thread for timers and short reports of code that has
// no io_context of its own (the agent has none): a waiting timer costs no
// thread. Started on first use; stopped and joined when the program ends.
// Its handlers must not block for long: every user shares the thread.
boost::asio::any_io_executor BackgroundExecutor();

}  // namespace caldrix
