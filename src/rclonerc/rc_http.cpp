#include "rclonerc/rc_http.hpp"

#include "rclonerc/rc_reply.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/text.hpp"

namespace caldrix::rclonerc {
namespace {

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

Result<HttpReply> PostJson(const std::string& url, const std::string& user,
                           const std::string& pass, const std::string& body,
                           std::chrono::milliseconds limit) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl: cannot create a handle");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headersGuard(headers,
                                                                           curl_slist_free_all);
  HttpReply reply;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, pass.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The daemon is on loopback: never route its calls through a proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return Fail(std::string("Post \"") + url + "\": " + curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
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
