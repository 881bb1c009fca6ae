#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// A real HTTP client (libcurl) for driving servers under test.
namespace caldrix::testing {

struct HttpReply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // transport error, empty on success

  bool Has(const std::string& name) const { return headers.contains(name); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// `headers` as "Name: value" lines; a body, when given, is sent as is.
// HTTPS peers are checked against `caFile` when given, else the system store.
HttpReply HttpCall(const std::string& method, const std::string& url,
                   const std::vector<std::string>& headers = {},
                   const std::optional<std::string>& body = std::nullopt,
                   const std::string& caFile = "");

}  // namespace caldrix::testing
