#include "rclonerc/drain.hpp"

#include <thread>

#include "core/text.hpp"
#include "rclonerc/upload_stats.hpp"

namespace caldrix::rclonerc {

using namespace std::chrono_literals;
using nlohmann::json;

void DrainUploads(const RcCall& rc, const std::string& fs, const std::string& label,
                  std::chrono::milliseconds limit, const Note& note) {
  if (text::TrimSpace(fs).empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int emptyReadings = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto stats = rc("vfs/stats", {{"fs", fs}}, 5s);
    if (!stats) {
      note(log::Level::Warn, "[rclone rcd] drain: vfs/stats failed (" + stats.error().Text() +
                                 "); proceeding to clean unmount");
      return;
    }
    const std::optional<UploadStats> uploads = ReadUploadStats(*stats);
    if (!uploads) return;
    const std::int64_t uploading = uploads->inProgress;
    const std::int64_t queued = uploads->queued;
    if (uploads->Waiting() == 0) {
      // The kernel hands a closed file to the daemon (FUSE release) after
      // close() returns, so a file closed just before the unmount may not be
      // queued yet: only two empty readings in a row mean drained.
      if (++emptyReadings >= 2) {
        note(log::Level::Info, "[rclone rcd] drain complete for " + label);
        return;
      }
    } else {
      emptyReadings = 0;
      note(log::Level::Info, "[rclone rcd] draining " + label + ": " + std::to_string(uploading) +
                                 " uploading, " + std::to_string(queued) + " queued");
    }
    std::this_thread::sleep_for(500ms);
  }
  note(log::Level::Warn, "[rclone rcd] drain timed out for " + label +
                             "; clean unmount will still attempt to flush");
}

}  // namespace caldrix::rclonerc
