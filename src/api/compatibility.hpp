#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace caldrix::api {

// The compatibility service's reply; only the two bounds are relied on.
struct CompatibilityResponse {
  std::vector<std::string> Files;
  std::string Max;
  std::string Min;
};

struct CachedCompatibilityResult {
  bool Compatible = false;
  std::string MinVersion;
  std::string MaxVersion;
  std::chrono::system_clock::time_point Timestamp;  // recorded, not consulted
};

// Where and how the compatibility service is asked.
struct CompatSettings {
  std::string baseUrl;  // scheme and host, e.g. https://download.caldrix.net
  std::string caFile;   // extra trust: SSL_CERT_FILE when set
  std::string caPath;   // extra trust: SSL_CERT_DIR when set
  std::chrono::milliseconds timeout{10000};  // bound on the whole lookup
};

inline constexpr const char* kDefaultCompatUrl = "https://download.caldrix.net";

// Escapes `s` as one URL path segment.
std::string EscapePathSegment(std::string_view s);
// The lookup's address for a portal version.
std::string CompatibilityURL(const std::string& baseUrl, std::string_view version);
// Decodes a reply body.
Result<CompatibilityResponse> DecodeCompatibilityResponse(std::string_view body);
// One blocking GET of the service (run it off the I/O threads). Errors carry
// the texts the version gate logs and shows.
Result<CompatibilityResponse> FetchCompatibility(const CompatSettings& settings,
                                                 std::string_view version);

}  // namespace caldrix::api
