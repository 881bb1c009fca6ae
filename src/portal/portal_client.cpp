/*
 * HTTP client for the portal, built on libcurl. NewClient decides once whether requests carry a
 * client certificate, loaded from the first certificate pair found. SendRequestToURL encodes the
 * body, validates the method, URL and headers, and builds a curl::Request. It runs each attempt on
 * the blocking pool, retrying only timeouts after the configured waits. Impl holds the shared
 * settings and a mutex-guarded stack of idle curl handles, which Perform borrows and returns.
 * Proxies come from the environment unless mTLS is on.
 */
#include "portal/portal_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "portal/client_cert.hpp"
#include "core/base64.hpp"
#include "core/host_port.hpp"
#include "core/blocking_pool.hpp"
#include "core/url_escape.hpp"
#include "core/text.hpp"
#include "curlload/curl_lib.hpp"
#include "curlload/transfer.hpp"

namespace caldrix::portal {
namespace asio = boost::asio;

namespace {

// Accepts the header-token characters: letters, digits and the listed symbols.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c) != 0) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsValidHeaderValue(std::string_view v) {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    // Rejects control bytes other than tab, and DEL; bytes from 0x80 up pass.
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool IsValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (const char c : m) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Form values escaped as URL query text: spaces as "+", unreserved kept.
std::string EnvOf(const EnvLookup& env, const char* upper, const char* lower) {
  // The upper-case name wins when set and non-empty; the lower-case one is consulted only
  // otherwise.
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

// Host and port of "host", "host:port" or "[v6]:port"; broken brackets
// leave the whole text as the host.
net::HostPort splitAuthority(std::string_view hp) {
  return net::SplitHostOptionalPort(hp).value_or(net::HostPort{std::string(hp), ""});
}

// Matches a comma-separated list of entries, compared case-insensitively; host must already be
// lower-case. "example.com" matches example.com and a.example.com but not badexample.com.
// ".example.com" and "*.example.com" match both of those too. An entry with a port matches only
// that port.
bool NoProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port) {
  for (const auto& raw : text::Split(noProxy, ',')) {
    std::string entry = text::ToLower(text::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    auto [eHost, ePort] = splitAuthority(entry);
    if (!ePort.empty() && ePort != port) continue;
    if (eHost.starts_with("*.")) eHost.erase(0, 1);
    if (eHost.starts_with('.')) {
      if (host.ends_with(eHost) || host == eHost.substr(1)) return true;
    } else if (host == eHost || host.ends_with("." + eHost)) {
      return true;
    }
  }
  return false;
}

// Checks that the PEM texts hold a certificate chain and its private key.
Status ParseKeyPair(const std::string& certPem, const std::string& keyPem) {
  // Clears stale errors from OpenSSL's error queue before parsing.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  // Only the first certificate in the PEM text is read and checked against the key.
  if (!leaf) return Fail("tls: failed to find any PEM data in certificate input");
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return Fail("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    // Clears the queue of errors left by the failed key check.
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + Error::FromErrno(errno).Text());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

Result<std::optional<std::string>> EncodeBody(const Body& body, const ContentType& contentType) {
  // No body or no content type means no body is sent, not an error.
  if (std::holds_alternative<std::monostate>(body) || contentType.empty()) {
    return std::optional<std::string>();
  }
  if (contentType == kTextPlain) {
    if (const auto* t = std::get_if<TextBody>(&body)) return std::optional<std::string>(t->text);
    return Fail("expected string for text/plain content-type");
  }
  if (contentType == kApplicationJSON) {
    try {
      nlohmann::json j;
      // Each body alternative becomes its own JSON value: text as a string, form values as an
      // object, bytes as Base64.
      if (const auto* t = std::get_if<TextBody>(&body)) j = t->text;
      if (const auto* v = std::get_if<JsonBody>(&body)) j = v->value;
      if (const auto* f = std::get_if<FormBody>(&body)) j = f->values;
      // Raw bytes become a Base64 JSON string, as JSON has no byte type.
      if (const auto* b = std::get_if<BytesBody>(&body)) j = base64::Encode(b->bytes);
      return std::optional<std::string>(j.dump());
    } catch (const nlohmann::json::exception& e) {
      return Fail(std::string("error during JSON serialization: ") + e.what());
    }
  }
  if (contentType == kFormURLEncoded) {
    const auto* f = std::get_if<FormBody>(&body);
    if (f == nullptr) return Fail("invalid body for content-type application/x-www-form-urlencoded");
    std::string out;
    // Pairs are escaped and joined with "&" in ascending key order.
    for (const auto& [k, v] : f->values) {  // std::map: keys ascending
      if (!out.empty()) out += '&';
      out += url::QueryEscape(k) + "=" + url::QueryEscape(v);
    }
    return std::optional<std::string>(std::move(out));
  }
  // Any other content type needs raw bytes.
  const auto* b = std::get_if<BytesBody>(&body);
  if (b == nullptr) return Fail("body must be []byte for custom content-types");
  return std::optional<std::string>(b->bytes);
}

// "content-type" becomes "Content-Type". A name with any non-token byte, such as a space, is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (const char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // Only the first letter and each letter after '-' are upper-cased.
    upper = c == '-';
  }
  return out;
}

std::string ProxyFromEnvironment(const std::string& url, const EnvLookup& env) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return "";
  const std::string scheme = text::ToLower(url.substr(0, sep));
  std::string proxy;
  if (scheme == "https") {
    proxy = EnvOf(env, "HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http") {
    proxy = EnvOf(env, "HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";
  std::string_view authority = std::string_view(url).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Drops user info; rfind handles an '@' inside it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto [host, port] = splitAuthority(authority);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (NoProxyMatches(EnvOf(env, "NO_PROXY", "no_proxy"), text::ToLower(host), port)) return "";
  return proxy;
}

// The outcome of one transfer.
using Attempt = Result<curl::Reply>;

// State shared by the client and the transfers in flight; pool tasks hold it through a shared
// pointer.
struct Client::Impl {
  log::Logger logger;
  std::string appVersion;
  Timings timings;
  bool mtls = false;
  std::string certPem;
  std::string keyPem;
  std::string caFile;
  std::string caDir;

  std::mutex mu;
  // Curl handles kept for reuse, guarded by mu.
  std::vector<CURL*> idle;

  ~Impl() { Cleanup(idle); }

  // Handles exist only once libcurl was opened, so it is there to free them.
  static void Cleanup(const std::vector<CURL*>& handles) {
    if (handles.empty()) return;
    if (auto lib = curl::Get()) {
      for (CURL* h : handles) (*lib)->easyCleanup(h);
    }
  }

  // Reuses the most recently returned handle, or creates one outside the lock. The result may be
  // null.
  CURL* Take(const curl::Lib& cu) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return cu.easyInit();
  }

  void Give(CURL* h) {
    std::lock_guard lock(mu);
    idle.push_back(h);
  }

  // The transport's own options for `req`: trust, the client certificate
  // or a proxy, the attempt's time and the reply cap.
  void Complete(curl::Request& req) const;

  Attempt Perform(const curl::Lib& cu, const curl::Request& req);
};

namespace {

// The portal's replies are small JSON documents; a server that sends more
// must not grow the client's memory without bound.
constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;

}  // namespace

void Client::Impl::Complete(curl::Request& req) const {
  // Each attempt gets its own time limit, the reply cap and the CA locations.
  req.timeout = timings.attempt;
  req.replyCap = kMaxReplyBytes;
  req.caFile = caFile;
  req.caDir = caDir;
  if (mtls) {
    req.clientCert = curl::ClientCertificate{certPem, keyPem};
    // The certificate-carrying transport never goes through a proxy.
    req.proxy = "";
  } else {
    req.proxy = ProxyFromEnvironment(req.url, Getenv);
  }
}

Attempt Client::Impl::Perform(const curl::Lib& cu, const curl::Request& req) {
  CURL* h = Take(cu);
  if (h == nullptr) return Fail("cannot create transfer");
  auto result = curl::Transfer(cu, h, req);
  // The handle goes back to the pool whether the transfer succeeded or failed.
  Give(h);
  if (result) return result;
  // Go's form: the method ("Get" for GET) and the quoted URL before the cause.
  const std::string op = text::ToLower(req.method) == "get" ? "Get" : req.method;
  return Fail(Error::WithCause(op + " \"" + req.url + "\": " + result.error().Text(), result.error()));
}

Client::Client(std::shared_ptr<Impl> impl, std::shared_ptr<BlockingPool> pool)
    : impl_(std::move(impl)), pool_(BlockingPool::OrOwn(std::move(pool))) {}

// Transfers in flight hold the shared state, not the client.
Client::~Client() = default;

bool Client::MutualTLS() const { return impl_->mtls; }

// The idle list is swapped out under the lock and freed outside it. Handles still in a transfer
// return later and are freed by ~Impl.
Status Client::Close() {
  std::vector<CURL*> idle;
  {
    std::lock_guard lock(impl_->mu);
    idle.swap(impl_->idle);
  }
  Impl::Cleanup(idle);
  return Ok();
}

Result<std::shared_ptr<Client>> Client::NewClient(const std::string& envType,
                                                  const log::Logger& logger,
                                                  const std::string& appVersion, Timings timings,
                                                  std::shared_ptr<BlockingPool> pool) {
  auto impl = std::make_shared<Impl>();
  impl->logger = logger;
  impl->appVersion = appVersion;
  impl->timings = std::move(timings);
  // libcurl does not read these itself; every TLS client of the program does.
  impl->caFile = Getenv("SSL_CERT_FILE");
  impl->caDir = Getenv("SSL_CERT_DIR");

  // No pair found, or an unreadable file, falls back to a plain client. A pair whose files are
  // readable but do not match is an error.
  auto pair = portal::GetClientCert(envType, true);
  if (!pair) {
    logger.Info("Starting HTTP client without mTLS");
  } else {
    auto cert = ReadWholeFile(pair->cert);
    auto key = ReadWholeFile(pair->key);
    if (!cert) logger.Warn("Client certificate file not found", {{"error", cert.error()}});
    if (!key) logger.Warn("Client key file not found", {{"error", key.error()}});
    if (!cert || !key) {
      logger.Info("mTLS disabled: using standard HTTP client");
    } else {
      if (auto st = ParseKeyPair(*cert, *key); !st) {
        logger.Error("Failed to load client certificate", {{"error", st.error()}});
        return Fail("failed to load client certificate: " + st.error().Text());
      }
      impl->mtls = true;
      impl->certPem = std::move(*cert);
      impl->keyPem = std::move(*key);
      logger.Info("Starting HTTP client with mTLS", {{"cert", pair->cert}});
    }
  }
  return std::shared_ptr<Client>(new Client(std::move(impl), std::move(pool)));
}

asio::awaitable<Result<Response>> Client::SendRequestToURL(std::string method, std::string url,
                                                           Body body,
                                                           std::map<std::string, std::string> headers,
                                                           ContentType contentType) {
  auto encoded = EncodeBody(body, contentType);
  if (!encoded) co_return Fail(encoded.error());

  if (!IsValidMethod(method)) {
    co_return Fail("error creating request: invalid method \"" + method + "\"");
  }
  // Opened once per process; in the client the version gate's lookup has
  // already done it on its blocking pool before the first portal call.
  auto lib = curl::Get();
  if (!lib) co_return FailWrap("error creating request", lib.error());
  const curl::Lib& cu = **lib;
  // If a URL handle cannot be created, the syntax check is skipped.
  if (CURLU* u = cu.urlNew(); u != nullptr) {
    const CURLUcode uc = cu.urlSet(u, CURLUPART_URL, url.c_str(), 0);
    cu.urlCleanup(u);
    if (uc != CURLUE_OK) {
      co_return Fail("error creating request: parse \"" + url + "\": " + cu.urlStrerror(uc));
    }
  }

  std::map<std::string, std::string> canonical;
  // Names that collide after canonicalization keep the last in map order. "Content-Type" sorts
  // before "content-type", so the lower-case one's value wins.
  for (auto& [name, value] : headers) canonical[CanonicalHeaderKey(name)] = std::move(value);
  // Always set, overriding any caller-supplied value; Content-Type likewise when a content type is
  // given.
  canonical["X-Client-Version"] = impl_->appVersion;
  if (!contentType.empty()) canonical["Content-Type"] = contentType;

  curl::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(*encoded);
  for (const auto& [name, value] : canonical) {
    if (!IsValidHeaderValue(value)) {
      co_return Fail("error during HTTP request: invalid header field value for \"" + name + "\"");
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    req.headerLines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  impl_->Complete(req);

  const auto& waits = impl_->timings.retryWaits;
  // Only timeouts are retried, once per entry in retryWaits. With two waits there are at most
  // three attempts.
  for (std::size_t attempt = 0;; ++attempt) {
    // GCC 12 destroys temporaries of a co_await operand twice, so every
    // argument with a destructor is built before the co_await.
    auto transfer = pool_->Run(BlockingKind::kPortalTransfer,
                               [impl = impl_, lib = &cu, r = &req] { return impl->Perform(*lib, *r); });
    Attempt result = co_await std::move(transfer);
    // Any HTTP status counts as success; the caller judges the status code.
    if (result) co_return Response{static_cast<int>(result->status), std::move(result->body)};
    // Failures that happen after the reply has begun are not retried.
    if (curl::FailedInReply(result.error())) co_return FailWrap("error reading response", result.error());
    if (Is(result.error(), curl::ErrTimedOut()) && attempt < waits.size()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, waits[attempt]);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    co_return FailWrap("error during HTTP request", result.error());
  }
}

}  // namespace caldrix::portal
