#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace caldrix::rclonerc {

// Files of one mount that the daemon has not uploaded yet.
struct UploadStats {
  std::int64_t queued = 0;      // closed, waiting for their turn or write-back delay
  std::int64_t inProgress = 0;  // being sent to the share now

  std::int64_t Waiting() const { return queued + inProgress; }
  bool operator==(const UploadStats&) const = default;
};

// Reads the daemon's "vfs/stats" reply (untrusted): its diskCache counts.
// nullopt when the reply has no disk cache (a mount without a file cache
// uploads nothing later). Negative or absurd counts read as 0.
std::optional<UploadStats> ReadUploadStats(const nlohmann::json& vfsStats);

}  // namespace caldrix::rclonerc
