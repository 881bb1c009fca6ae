#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.hpp"
#include "core/logger.hpp"

namespace caldrix::rclonerc {

using RcCall = std::function<Result<nlohmann::json>(
    const std::string& path, const nlohmann::json& params, std::chrono::milliseconds limit)>;
using Note = std::function<void(log::Level, const std::string&)>;

// Waits, at most `limit`, until the daemon reached through `rc` has no
// upload queued or running for `fs`; `label` names the share in the notes.
void DrainUploads(const RcCall& rc, const std::string& fs, const std::string& label,
                  std::chrono::milliseconds limit, const Note& note);

}  // namespace caldrix::rclonerc
