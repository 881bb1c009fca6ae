#pragma once

#include <chrono>
#include <string>

#include "core/error.hpp"

namespace caldrix::rclonerc {

struct HttpReply {
  long status = 0;
  std::string body;
};

// POSTs a JSON body with Basic authentication; `limit` bounds the whole call.
// Only transport failures are errors; any status is a reply.
Result<HttpReply> PostJson(const std::string& url, const std::string& user,
                           const std::string& pass, const std::string& body,
                           std::chrono::milliseconds limit);

}  // namespace caldrix::rclonerc
