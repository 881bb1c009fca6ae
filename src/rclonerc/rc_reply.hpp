#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/error.hpp"
#include "rclonerc/rc_http.hpp"

// What the daemon's remote control answered, read as untrusted text.
namespace caldrix::rclonerc {

// The reply of call `path`: a JSON object on status 200 (an empty body is an
// empty object); any other status or body is an error naming the call.
Result<nlohmann::json> decodeRcReply(const std::string& path, const HttpReply& reply);

// The readable reason of a refused call: the daemon's "error" member when
// its body is a JSON object, else the body itself, trimmed.
std::string rcErrorReason(const HttpReply& reply);

}  // namespace caldrix::rclonerc
