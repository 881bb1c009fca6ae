#include "rclonerc/upload_stats.hpp"

#include "rclonerc/params.hpp"

namespace caldrix::rclonerc {

namespace {

// More files than any cache holds: a count above it is not believed.
constexpr std::int64_t kMaxBelievable = 100'000'000;

std::int64_t count(const nlohmann::json& cache, const char* key) {
  const auto it = cache.find(key);
  if (it == cache.end()) return 0;
  const std::int64_t n = toInt(*it);
  return n < 0 || n > kMaxBelievable ? 0 : n;
}

}  // namespace

std::optional<UploadStats> ReadUploadStats(const nlohmann::json& vfsStats) {
  if (!vfsStats.is_object()) return std::nullopt;
  const auto dc = vfsStats.find("diskCache");
  if (dc == vfsStats.end() || !dc->is_object()) return std::nullopt;
  return UploadStats{count(*dc, "uploadsQueued"), count(*dc, "uploadsInProgress")};
}

}  // namespace caldrix::rclonerc
