#include "rclonerc/rc_http.hpp"

#include "rclonerc/rc_reply.hpp"

#include <memory>

#include "core/text.hpp"
#include "curlload/curl_lib.hpp"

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
  auto lib = curl::Get();
  if (!lib) return Fail(std::string("Post \"") + url + "\": " + lib.error().Text());
  const curl::Lib& cu = **lib;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(cu.easyInit(), cu.easyCleanup);
  if (!curl) return Fail("curl: cannot create a handle");
  curl_slist* headers = cu.slistAppend(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headersGuard(headers, cu.slistFreeAll);
  HttpReply reply;
  CURL* h = curl.get();
  cu.easySetopt(h, CURLOPT_URL, url.c_str());
  cu.easySetopt(h, CURLOPT_POST, 1L);
  cu.easySetopt(h, CURLOPT_POSTFIELDS, body.c_str());
  cu.easySetopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  cu.easySetopt(h, CURLOPT_HTTPHEADER, headers);
  cu.easySetopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  cu.easySetopt(h, CURLOPT_USERNAME, user.c_str());
  cu.easySetopt(h, CURLOPT_PASSWORD, pass.c_str());
  cu.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  cu.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  // The daemon is on loopback: never route its calls through a proxy.
  cu.easySetopt(h, CURLOPT_NOPROXY, "*");
  cu.easySetopt(h, CURLOPT_WRITEFUNCTION, collect);
  cu.easySetopt(h, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = cu.easyPerform(h);
  if (rc != CURLE_OK) return Fail(std::string("Post \"") + url + "\": " + cu.easyStrerror(rc));
  cu.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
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
