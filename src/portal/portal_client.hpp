#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/logger.hpp"

namespace caldrix {
class BlockingPool;
}

// The one HTTPS client the workstation uses to talk to the portal.
namespace caldrix::portal {

// Names the encoding of a request body; empty means no body is sent.
using ContentType = std::string;
inline const ContentType kTextPlain = "text/plain";
inline const ContentType kApplicationJSON = "application/json";
inline const ContentType kFormURLEncoded = "application/x-www-form-urlencoded";

// The shapes of body a caller can hand over; which ones an encoding accepts
// is decided when the request is built.
struct TextBody {
  std::string text;
};
struct JsonBody {
  nlohmann::json value;
};
struct FormBody {
  std::map<std::string, std::string> values;
};
struct BytesBody {
  std::string bytes;
};
using Body = std::variant<std::monostate, TextBody, JsonBody, FormBody, BytesBody>;

// The bytes that go on the wire for `body` under `contentType`; nullopt when
// nothing is sent.
Result<std::optional<std::string>> EncodeBody(const Body& body, const ContentType& contentType);

// "x-client-version" -> "X-Client-Version". Names holding characters that
// cannot appear in a header name are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The proxy for `url` from HTTPS_PROXY / HTTP_PROXY (either letter case),
// empty when none applies or NO_PROXY excludes the host.
using EnvLookup = std::function<std::string(const char*)>;
std::string ProxyFromEnvironment(const std::string& url, const EnvLookup& env);

using Headers = std::map<std::string, std::string>;

struct Response {
  int status = 0;
  std::string body;
};

// Time limits of the client; the defaults are the product's.
struct Timings {
  std::chrono::milliseconds attempt{std::chrono::seconds(30)};
  // The waits before retries 1..n of an attempt that timed out.
  std::vector<std::chrono::milliseconds> retryWaits{
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
      std::chrono::seconds(8)};
};

// Safe from many tasks at once. Transfers run on the blocking pool (one of
// its own when none is given), so awaiting a call never blocks the caller's
// io_context; finished connections are kept for the next call.
class Client {
 public:
  static Result<std::shared_ptr<Client>> NewClient(const std::string& envType,
                                                   const log::Logger& logger,
                                                   const std::string& appVersion,
                                                   Timings timings = {},
                                                   std::shared_ptr<BlockingPool> pool = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request; retries only attempts that time out. The status is
  // returned as the server sent it.
  boost::asio::awaitable<Result<Response>> SendRequestToURL(
      std::string method, std::string url, Body body, std::map<std::string, std::string> headers,
      ContentType contentType);

  // Closes the idle kept-alive connections; always succeeds.
  Status Close();

  bool MutualTLS() const;

  // Declared by the product's client record and always left empty.
  std::string Certificate;

 private:
  struct Impl;
  Client(std::shared_ptr<Impl> impl, std::shared_ptr<BlockingPool> pool);

  std::shared_ptr<Impl> impl_;
  // Last, so a pool of its own finishes the transfers in flight first.
  std::shared_ptr<BlockingPool> pool_;
};

}  // namespace caldrix::portal
