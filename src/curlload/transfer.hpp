#pragma once

// One blocking HTTP(S) exchange through libcurl: the request's options, a
// capped reply, and failures as errors. Every HTTP client of the program
// goes through here, so caps, time-outs and TLS checks are set in one place.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "curlload/curl_lib.hpp"

namespace caldrix::curl {

struct ClientCertificate {
  // PEM texts; they must outlive the transfer (libcurl does not copy them).
  std::string_view certPem;
  std::string_view keyPem;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Complete lines: "Name: value", "Name;" for an empty value. A request
  // never carries "Expect: 100-continue", nor a content type it did not ask for.
  std::vector<std::string> headerLines;
  std::optional<std::string> body;
  // Bounds the whole exchange.
  std::chrono::milliseconds timeout{30000};
  // The most reply body bytes kept; more ends the transfer.
  std::size_t replyCap = 0;
  // Extra trust (libcurl does not read SSL_CERT_FILE / SSL_CERT_DIR itself).
  std::string caFile;
  std::string caDir;
  std::optional<ClientCertificate> clientCert;
  // Absent: libcurl chooses from the environment; "": never a proxy.
  std::optional<std::string> proxy;
  std::optional<BasicAuth> basicAuth;
};

// The most header lines of a reply that are kept; later ones are dropped.
inline constexpr std::size_t kMaxReplyHeaders = 100;

struct Reply {
  long status = 0;
  // The final response's header fields in arrival order (names as sent).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// In the cause chain of a transfer that failed:
// before any reply arrived, because its time ran out;
const Error& ErrTimedOut();
// after the reply's header block, while its body came in;
const Error& ErrReplyCut();
// because the reply's body went over the request's cap (also a failure
// inside the reply, see FailedInReply).
const Error& ErrReplyTooLarge();

// True when the transfer failed after the final header block had arrived:
// the request reached the server, so it must not be sent again blindly.
bool FailedInReply(const Error& err);

// Runs one transfer on a fresh handle. An error's text is libcurl's detail
// ("reply body larger than N bytes" for the cap); any status is a reply.
Result<Reply> Transfer(const Request& req);

// Runs one transfer on `handle`, which keeps its connections for the next
// one; whatever options an earlier transfer set are cleared first.
Result<Reply> Transfer(const Lib& cu, CURL* handle, const Request& req);

}  // namespace caldrix::curl
