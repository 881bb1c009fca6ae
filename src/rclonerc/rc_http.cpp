#include "rclonerc/rc_http.hpp"

#include "rclonerc/rc_reply.hpp"

#include "curlload/transfer.hpp"

namespace caldrix::rclonerc {
namespace {

// The daemon's replies are small JSON documents (a listing of mounts at
// most); one that sends more must not grow the client's memory without bound.
constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;

}  // namespace

Result<HttpReply> PostJson(const std::string& url, const std::string& user,
                           const std::string& pass, const std::string& body,
                           std::chrono::milliseconds limit) {
  curl::Request req;
  req.method = "POST";
  req.url = url;
  req.headerLines = {"Content-Type: application/json"};
  req.body = body;
  req.timeout = limit;
  req.replyCap = kMaxReplyBytes;
  req.basicAuth = curl::BasicAuth{user, pass};
  // The daemon is on loopback: never route its calls through a proxy.
  req.proxy = "";
  auto reply = curl::Transfer(req);
  if (!reply) return Fail(std::string("Post \"") + url + "\": " + reply.error().Text());
  return HttpReply{reply->status, std::move(reply->body)};
}

Result<nlohmann::json> CallRc(const std::string& addr, const std::string& user,
                              const std::string& pass, const std::string& path,
                              const nlohmann::json& params, std::chrono::milliseconds limit) {
  const std::string body = (params.is_null() ? nlohmann::json::object() : params).dump() + "\n";
  auto reply = PostJson("http://" + addr + "/" + path, user, pass, body, limit);
  if (!reply) return Fail(reply.error());
  return decodeRcReply(path, *reply);
}

}  // namespace caldrix::rclonerc
