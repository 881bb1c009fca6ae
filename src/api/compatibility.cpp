#include "api/compatibility.hpp"

#include <csignal>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "records/json_reader.hpp"
#include "core/json_limits.hpp"
#include "core/url_escape.hpp"
#include "curlload/curl_lib.hpp"

namespace caldrix::api {
namespace {

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    // With CURLOPT_NOSIGNAL (required with threads) libcurl leaves SIGPIPE
    // alone, and a peer that closes mid-write would end the whole program.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

// The answer is a few version strings; a service that sends more must not
// grow the client's memory without bound.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

struct CappedBody {
  std::string text;
  bool tooLarge = false;
};

std::size_t Append(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<CappedBody*>(user);
  if (size * n > kMaxReplyBytes - body->text.size()) {
    body->tooLarge = true;
    return 0;  // libcurl ends the transfer
  }
  body->text.append(data, size * n);
  return size * n;
}

struct EasyDeleter {
  const curl::Lib* cu;
  void operator()(CURL* c) const { cu->easyCleanup(c); }
};

Error CurlError(const curl::Lib& cu, CURLcode code, const char* detail) {
  std::string text = cu.easyStrerror(code);
  if (detail != nullptr && *detail != '\0') text += std::string(" (") + detail + ")";
  return Error::New(text);
}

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
  IgnoreSigpipe();
  auto lib = curl::Get();
  if (!lib) return FailWrap("failed to call compatibility API", lib.error());
  const curl::Lib& cu = **lib;
  std::unique_ptr<CURL, EasyDeleter> curl(cu.easyInit(), EasyDeleter{&cu});
  if (!curl) return FailWrap("failed to call compatibility API", Error::New("curl init failed"));
  CURL* c = curl.get();
  const std::string url = CompatibilityURL(settings.baseUrl, version);
  CappedBody body;
  char detail[CURL_ERROR_SIZE] = {0};
  cu.easySetopt(c, CURLOPT_URL, url.c_str());
  cu.easySetopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  cu.easySetopt(c, CURLOPT_NOSIGNAL, 1L);
  cu.easySetopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  cu.easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  cu.easySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl does not read these by itself; the program's other TLS clients do.
  if (!settings.caFile.empty()) cu.easySetopt(c, CURLOPT_CAINFO, settings.caFile.c_str());
  if (!settings.caPath.empty()) cu.easySetopt(c, CURLOPT_CAPATH, settings.caPath.c_str());
  cu.easySetopt(c, CURLOPT_WRITEFUNCTION, Append);
  cu.easySetopt(c, CURLOPT_WRITEDATA, &body);
  cu.easySetopt(c, CURLOPT_ERRORBUFFER, detail);

  const CURLcode rc = cu.easyPerform(c);
  if (rc == CURLE_WRITE_ERROR && body.tooLarge) {
    return FailWrap("failed to read compatibility response",
                    Error::New("reply body larger than " + std::to_string(kMaxReplyBytes) + " bytes"));
  }
  if (rc == CURLE_WRITE_ERROR) {
    return FailWrap("failed to read compatibility response", CurlError(cu, rc, detail));
  }
  if (rc != CURLE_OK) return FailWrap("failed to call compatibility API", CurlError(cu, rc, detail));
  long status = 0;
  cu.easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Fail("compatibility API returned status " + std::to_string(status));
  auto decoded = DecodeCompatibilityResponse(body.text);
  if (!decoded) return FailWrap("failed to parse compatibility response", decoded.error());
  return decoded;
}

}  // namespace caldrix::api
