#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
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

// One remote-control call of the daemon at `addr` (host:port): `path` with
// `params` as its JSON body. A status other than 200, or a body that is not
// a JSON object, is an error; an empty body is an empty object.
Result<nlohmann::json> CallRc(const std::string& addr, const std::string& user,
                              const std::string& pass, const std::string& path,
                              const nlohmann::json& params, std::chrono::milliseconds limit);

}  // namespace caldrix::rclonerc
