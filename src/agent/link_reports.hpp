#pragma once

// The link changes of one tunnel on their way to its owner. The tunnel's
// observer only leaves the newest state here; the sender takes it when the
// client has read the last one, so a client that reads slowly costs one
// waiting state, never a queue.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "trusted/tunnel.hpp"

namespace caldrix::agent {

class LinkReports {
 public:
  // Replaces any state not taken yet; returns at once.
  void Post(const trusted::LinkStatus& status);
  // No more states will come (the tunnel ended).
  void End();
  // The next state to send; nullopt once ended and nothing waits.
  std::optional<trusted::LinkStatus> Next();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<trusted::LinkStatus> pending_;
  bool ended_ = false;
};

}  // namespace caldrix::agent
