/*
 * Turns a remote-control HTTP reply into a result. decodeRcReply yields an object only for status
 * 200, and rcErrorReason takes a readable reason from a refused reply's body, preferring its JSON
 * "error" string.
 */
#include "rclonerc/rc_reply.hpp"

#include "core/json_limits.hpp"
#include "core/text.hpp"

namespace caldrix::rclonerc {

Result<nlohmann::json> decodeRcReply(const std::string& path, const HttpReply& reply) {
  if (reply.status != 200) {
    return Fail("rc " + path + " failed: status " + std::to_string(reply.status) + ": " +
                std::string(text::TrimSpace(reply.body)));
  }
  // Checked before parsing, because a blank or whitespace-only body would not parse as JSON yet
  // counts as success.
  if (text::TrimSpace(reply.body).empty()) return nlohmann::json::object();
  nlohmann::json j = ParseOrDiscarded(reply.body);
  if (j.is_discarded() || !j.is_object())
    return FailWrap("rc " + path + ": invalid response", Error::New("not a JSON object"));
  return j;
}

std::string rcErrorReason(const HttpReply& reply) {
  const nlohmann::json j = ParseOrDiscarded(reply.body);
  if (j.is_object()) {
    if (const auto it = j.find("error"); it != j.end() && it->is_string())
      return it->get<std::string>();
  }
  return std::string(text::TrimSpace(reply.body));
}

}  // namespace caldrix::rclonerc
