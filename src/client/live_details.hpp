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
#include "trusted/tunnel.hpp"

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
  // The trusted connection an item holds.
  std::function<std::shared_ptr<trusted::Tunnel>(const std::string& uuid, const std::string& objId)>
      trusted;
  // The wall clock that handshake times are measured against; the system's when empty.
  std::function<std::chrono::system_clock::time_point()> wallClock;
};

// The live figures of the window's cards: a forward's connections and bytes,
// a drive's files waiting to upload, a trusted connection's link state,
// traffic and last handshake. Gathered only while the page shows, for items
// that exist, at most kMaxItems of them a tick.
class LiveDetails {
 public:
  static constexpr std::size_t kMaxItems = 64;
  // How long one tick may spend asking drives for their figures.
  static constexpr std::chrono::seconds kDriveBudget{2};

  explicit LiveDetails(LiveDetailsSources sources);

  // One tick: the values of the page's "item-details" event (one array of
  // per-item records). Blocks while drives are asked; remembers their figures.
  nlohmann::json Collect();

  // The page says whether it can be seen; nothing is gathered while it cannot.
  // Being shown again brings figures at once.
  void SetShown(bool shown);
  bool Shown() const { return shown_.load(std::memory_order_relaxed); }

  // Asks for figures now rather than at the next tick (a link went down or
  // came back); any thread.
  void Poke();
  // Closed by the next poke; the tick waits on it too.
  Done Wake() const;
  // Right before gathering: a poke from here on closes a fresh signal, since
  // what came before is in the figures about to be gathered.
  void Rearm();

  // Files waiting in every drive at the last tick.
  std::int64_t WaitingFiles() const;

 private:
  // The link state, and the traffic where this process can read it.
  void addTrusted(const trusted::Tunnel& tunnel, nlohmann::json& record) const;

  const LiveDetailsSources sources_;
  std::atomic<bool> shown_{false};
  mutable std::mutex mu_;
  std::int64_t waitingFiles_ = 0;
  Done wake_;
};

// Every `period`, or at once when poked, while `stop` is open: collects on
// `pool` (which must outlive the task) when the page shows and hands the event's values to `emit` (an
// empty push only once in a row).
// One tick at a time: a slow drive delays the next tick instead of piling
// them up.
boost::asio::awaitable<void> RunLiveDetails(std::shared_ptr<LiveDetails> details,
                                            BlockingPool& pool, Done stop,
                                            std::function<void(nlohmann::json)> emit,
                                            std::chrono::milliseconds period);

// The sentence the closing question adds when files wait ("" for none).
std::string WaitingFilesNotice(std::int64_t files);

}  // namespace caldrix::client
