#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/logger.hpp"

// The call and reply as the route handlers see them: plain values, so the
// handlers need neither Beast nor a socket and can be measured on their own.
namespace caldrix::api {

struct ApiRequest {
  std::string method;  // upper case as sent: "GET", "POST", "OPTIONS"
  std::string path;    // the URL path, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct ApiResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every earlier value of the header.
  void Set(std::string_view name, std::string value);
  std::optional<std::string> Header(std::string_view name) const;
};

inline constexpr const char* kPlainText = "text/plain; charset=utf-8";

void setCORSHeaders(ApiResponse& res);
// ERROR record `message` (with "error" when given), then a plain-text reply
// of `message` and a line feed; headers set before stay.
void respondWithError(ApiResponse& res, const log::Logger& logger, const std::string& message,
                      const std::optional<Error>& error, int status);
// A plain-text reply without a log record.
void respondPlain(ApiResponse& res, int status, const std::string& message);
// JSON with object keys in sorted order and a line feed, as the page's
// browser code expects it; '<', '>' and '&' are escaped like an HTML-safe encoder does.
void respondJson(ApiResponse& res, int status, const nlohmann::json& body);
std::string EncodeSortedJson(const nlohmann::json& body);

}  // namespace caldrix::api
