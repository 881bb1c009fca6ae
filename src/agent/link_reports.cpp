/*
 * A one-slot mailbox: Post overwrites pending_ under mu_ and wakes Next, End marks that no more
 * states will come, and Next blocks until either has happened.
 */
#include "agent/link_reports.hpp"

#include <utility>

namespace caldrix::agent {

void LinkReports::Post(const trusted::LinkStatus& status) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    pending_ = status;
  }
  cv_.notify_one();
}

void LinkReports::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_one();
}

std::optional<trusted::LinkStatus> LinkReports::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return pending_.has_value() || ended_; });
  // The pending state is taken before the end is reported, so the last state still goes out before
  // nullopt.
  return std::exchange(pending_, std::nullopt);
}

}  // namespace caldrix::agent
