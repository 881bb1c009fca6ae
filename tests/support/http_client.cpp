/*
 * Sends one blocking HTTP request through a libcurl easy handle and collects the status, headers,
 * body and any transport error into an HttpReply. Two callbacks fill the reply while
 * curl_easy_perform runs. The handle and the header list are released on every return by their
 * unique_ptr guards.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/text.hpp"

namespace caldrix::testing {
namespace {

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  const std::string line(data, size * n);
  const auto colon = line.find(':');
  // Status lines and the closing blank line have no colon and are skipped. Names are lower-cased
  // and values trimmed, so "Content-Type: text/html" is stored as content-type = text/html, and a
  // repeated header keeps its last value.
  if (colon != std::string::npos) {
    (*headers)[text::ToLower(line.substr(0, colon))] =
        std::string(text::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

}  // namespace

HttpReply HttpCall(const std::string& method, const std::string& url,
                   const std::vector<std::string>& headers, const std::optional<std::string>& body,
                   const std::string& caFile) {
  HttpReply reply;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  CURL* c = curl.get();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> listGuard(list, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // "*" bypasses every proxy, so proxy variables in the environment never reroute test traffic.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 100L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  if (body) {
    // libcurl does not copy POSTFIELDS, so body must outlive perform, which it does here. The
    // explicit size also sends any bytes that follow a NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
  }
  // Read even after a failure; status stays 0 when no response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace caldrix::testing
