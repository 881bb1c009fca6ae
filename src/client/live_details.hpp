#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/done.hpp"
#include "forward/traffic.hpp"
#include "rclonerc/upload_stats.hpp"
#include "requests/item_resources.hpp"

namespace caldrix {
class BlockingPool;
}

namespace caldrix::client {

// Where the figures come from; each may be empty.
struct LiveDetailsSources {
  // What every item that exists now holds by name.
  std::function<std::vector<requests::HeldByItem>()> items;
  // The traffic of the forward listening on an address.
  std::function<std::optional<forward::TrafficSnapshot>(const std::string& address)> forward;
  // Files of a drive not uploaded yet; may block for a moment.
  std::function<std::optional<rclonerc::UploadStats>(const std::string& drive)> uploads;
};

// The live figures of the window's cards: a forward's connections and bytes,
// a drive's files waiting to upload. Gathered only while the page shows, for
// items that exist, at most kMaxItems of them a tick.
class LiveDetails {
 public:
  static constexpr std::size_t kMaxItems = 64;

  explicit LiveDetails(LiveDetailsSources sources);

  // One tick: the values of the page's "item-details" event (one array of
  // per-item records). Blocks while drives are asked; remembers their figures.
  nlohmann::json Collect();

  // The page says whether it can be seen; nothing is gathered while it cannot.
  void SetShown(bool shown) { shown_.store(shown, std::memory_order_relaxed); }
  bool Shown() const { return shown_.load(std::memory_order_relaxed); }

  // Files waiting in every drive at the last tick.
  std::int64_t WaitingFiles() const;

 private:
  const LiveDetailsSources sources_;
  std::atomic<bool> shown_{false};
  mutable std::mutex mu_;
  std::int64_t waitingFiles_ = 0;
};

// Every `period` while `stop` is open: collects on `pool` when the page shows
// and hands the event's values to `emit` (an empty push only once in a row).
// One tick at a time: a slow drive delays the next tick instead of piling
// them up.
boost::asio::awaitable<void> RunLiveDetails(std::shared_ptr<LiveDetails> details,
                                            std::shared_ptr<BlockingPool> pool, Done stop,
                                            std::function<void(nlohmann::json)> emit,
                                            std::chrono::milliseconds period);

// The sentence the closing question adds when files wait ("" for none).
std::string WaitingFilesNotice(std::int64_t files);

}  // namespace caldrix::client
