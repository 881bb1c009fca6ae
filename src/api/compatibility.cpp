#include "api/compatibility.hpp"

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "records/json_reader.hpp"
#include "core/json_limits.hpp"
#include "core/url_escape.hpp"
#include "curlload/transfer.hpp"

namespace caldrix::api {
namespace {

// The answer is a few version strings; a service that sends more must not
// grow the client's memory without bound.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  // "." and ".." are path steps, not names: a client would resolve them and
  // ask another address, so their dots are escaped too.
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  return url::PercentEncode(s, "$&+,:;=@");
}

std::string CompatibilityURL(const std::string& baseUrl, std::string_view version) {
  std::string base = baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/compatibility/caldrix-adc/" + EscapePathSegment(version);
}

Result<CompatibilityResponse> DecodeCompatibilityResponse(std::string_view body) {
  const auto j = ParseOrDiscarded(body);
  if (j.is_discarded()) return Fail("invalid JSON");
  CompatibilityResponse r;
  if (j.is_null()) return r;
  if (!j.is_object()) {
    return Fail("cannot decode " + std::string(JsonKind(j)) + " as CompatibilityResponse");
  }
  records::JsonReader reader(j, "CompatibilityResponse");
  reader.StringList("files", r.Files);
  reader.String("max", r.Max);
  reader.String("min", r.Min);
  if (auto st = reader.Finish(); !st) return Fail(st.error());
  return r;
}

Result<CompatibilityResponse> FetchCompatibility(const CompatSettings& settings,
                                                 std::string_view version) {
  curl::Request req;
  req.url = CompatibilityURL(settings.baseUrl, version);
  req.timeout = settings.timeout;
  req.replyCap = kMaxReplyBytes;
  // libcurl does not read these by itself; the program's other TLS clients do.
  req.caFile = settings.caFile;
  req.caDir = settings.caPath;
  auto reply = curl::Transfer(req);
  if (!reply && Is(reply.error(), curl::ErrReplyTooLarge())) {
    return FailWrap("failed to read compatibility response", reply.error());
  }
  if (!reply) return FailWrap("failed to call compatibility API", reply.error());
  if (reply->status != 200) return Fail("compatibility API returned status " + std::to_string(reply->status));
  auto decoded = DecodeCompatibilityResponse(reply->body);
  if (!decoded) return FailWrap("failed to parse compatibility response", decoded.error());
  return decoded;
}

}  // namespace caldrix::api
