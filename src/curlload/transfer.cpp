/*
 * Runs one blocking HTTP request on a libcurl easy handle through the loaded table. Transfer
 * resets the handle, sets URL, timeout, TLS, proxy, auth, headers, method and body, and installs
 * OnBody and OnHeader with a TransferState that links the request to the reply being filled. It
 * then performs the transfer and detaches pointers into its own frame. TransferError turns
 * failures into errors that wrap ErrReplyTooLarge, ErrReplyCut or ErrTimedOut, which FailedInReply
 * tests. The one-argument Transfer makes and frees a handle per call.
 */
#include "curlload/transfer.hpp"

#include <cctype>
#include <csignal>
#include <memory>
#include <mutex>

namespace caldrix::curl {
namespace {

void IgnoreSigpipe() {
  static std::once_flag once;
  // Runs once per process, however many transfers start.
  std::call_once(once, [] {
    // With CURLOPT_NOSIGNAL (required with threads) libcurl leaves SIGPIPE
    // alone, and a peer that closes mid-write would end the whole program.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

struct TransferState {
  const Request* req;
  Reply* reply;
  bool interim = false;
  bool gotHeaders = false;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  std::string& body = st->reply->body;
  // Comparing against the room left cannot underflow, since the body never exceeds replyCap. With
  // cap 1000, body 900 and a 200-byte chunk, 200 > 100 sets tooLarge.
  if (size * n > st->req->replyCap - body.size()) {
    st->tooLarge = true;
    // Handing back fewer bytes than offered makes libcurl fail the transfer with a write error.
    return 0;  // libcurl ends the transfer
  }
  body.append(data, size * n);
  return size * n;
}

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Keeps the final response's fields and notes when its header block has
// ended, so a failure after it is a failure of reading the body.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    // A status starting with '1' (such as "HTTP/1.1 100 Continue") is interim. Fields are cleared
    // at every status line so only the last response's fields remain.
    st->interim = sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] == '1';
    st->reply->headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    // Only the blank line ending a final response's block sets gotHeaders; an interim block's end
    // does not.
    if (!st->interim) st->gotHeaders = true;
  } else if (const auto colon = line.find(':');
             colon != std::string_view::npos && st->reply->headers.size() < kMaxReplyHeaders) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // The name is kept as sent; the value loses leading blanks and trailing blanks and line ends.
    st->reply->headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimLineEnd(value)));
  }
  return size * n;
}

bool HasContentType(const std::vector<std::string>& lines) {
  constexpr std::string_view kName = "content-type";
  for (const auto& line : lines) {
    if (line.size() <= kName.size()) continue;
    const char after = line[kName.size()];
    // A name followed by ';' is libcurl's form for a header sent with an empty value, so it counts
    // as set too. The name is compared case-insensitively.
    if (after != ':' && after != ';') continue;
    bool same = true;
    for (std::size_t i = 0; i < kName.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    }
    if (same) return true;
  }
  return false;
}

void SetMethodAndBody(const Lib& cu, CURL* h, const Request& req) {
  // These methods always send a body, empty if need be, so the request carries a length.
  const bool sendsEmptyLength = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    // With NOBODY libcurl does not wait for a body after the headers.
    cu.easySetopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.body || sendsEmptyLength) {
    const std::string empty;
    const std::string& b = req.body ? *req.body : empty;
    // The size is set before COPYPOSTFIELDS so libcurl copies exactly that many bytes. Because the
    // data is copied, `empty` may go out of scope before the transfer runs.
    cu.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    cu.easySetopt(h, CURLOPT_COPYPOSTFIELDS, b.c_str());
    // Replaces the POST verb that the body options imply, so a PUT with a body still goes out as
    // PUT.
    cu.easySetopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    // Bodiless methods other than GET, such as DELETE, only need the verb.
    cu.easySetopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

void SetTls(const Lib& cu, CURL* h, const Request& req, curl_blob& cert, curl_blob& key) {
  cu.easySetopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl check the certificate's name against the host.
  cu.easySetopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.caFile.empty()) cu.easySetopt(h, CURLOPT_CAINFO, req.caFile.c_str());
  if (!req.caDir.empty()) cu.easySetopt(h, CURLOPT_CAPATH, req.caDir.c_str());
  if (!req.clientCert) return;
  // NOCOPY makes libcurl read the PEM bytes in place, so the request and these blobs, which live
  // in Transfer's frame, must last until the transfer ends.
  cert = {const_cast<char*>(req.clientCert->certPem.data()), req.clientCert->certPem.size(), CURL_BLOB_NOCOPY};
  key = {const_cast<char*>(req.clientCert->keyPem.data()), req.clientCert->keyPem.size(), CURL_BLOB_NOCOPY};
  cu.easySetopt(h, CURLOPT_SSLCERT_BLOB, &cert);
  cu.easySetopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  cu.easySetopt(h, CURLOPT_SSLKEY_BLOB, &key);
  cu.easySetopt(h, CURLOPT_SSLKEYTYPE, "PEM");
}

Error TransferError(const Lib& cu, CURLcode rc, const char* errbuf, const TransferState& st,
                    std::size_t cap) {
  // Checked first because a cap hit otherwise surfaces only as libcurl's write error.
  if (st.tooLarge) {
    return Error::WithCause("reply body larger than " + std::to_string(cap) + " bytes", ErrReplyTooLarge());
  }
  // libcurl's error buffer is more specific than the generic text for the code, so it is used when
  // filled.
  std::string detail = errbuf[0] != '\0' ? errbuf : cu.easyStrerror(rc);
  // Once a final header block has arrived, any failure, a timeout included, counts as a cut reply.
  if (st.gotHeaders) return Error::WithCause(std::move(detail), ErrReplyCut());
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error::WithCause(std::move(detail), ErrTimedOut());
  return Error::New(std::move(detail));
}

}  // namespace

const Error& ErrTimedOut() {
  static const Error e = Error::New("the transfer timed out");
  return e;
}

const Error& ErrReplyCut() {
  static const Error e = Error::New("the reply was cut short");
  return e;
}

const Error& ErrReplyTooLarge() {
  static const Error e = Error::New("the reply is larger than allowed");
  return e;
}

// True for failures that happened after the reply had started to arrive.
bool FailedInReply(const Error& err) { return Is(err, ErrReplyCut()) || Is(err, ErrReplyTooLarge()); }

Result<Reply> Transfer(const Lib& cu, CURL* h, const Request& req) {
  IgnoreSigpipe();
  // Clears every option set by an earlier use of the handle, so none carries into this request.
  cu.easyReset(h);
  Reply reply;
  TransferState state{&req, &reply};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& line : req.headerLines) headers = cu.slistAppend(headers, line.c_str());
  // A header with nothing after the colon removes libcurl's own, here the Expect: 100-continue it
  // may add to a request with a body.
  headers = cu.slistAppend(headers, "Expect:");
  // Likewise drops the form Content-Type that libcurl adds to a POST when the caller set none.
  if (!HasContentType(req.headerLines)) headers = cu.slistAppend(headers, "Content-Type:");
  // Frees the list on every path out, after the handle has stopped pointing at it.
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> headersGuard(headers, cu.slistFreeAll);

  cu.easySetopt(h, CURLOPT_URL, req.url.c_str());
  cu.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are accepted, whatever scheme the URL names.
  cu.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  cu.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_blob cert{};
  curl_blob key{};
  SetTls(cu, h, req, cert, key);
  if (req.proxy) cu.easySetopt(h, CURLOPT_PROXY, req.proxy->c_str());
  if (req.basicAuth) {
    cu.easySetopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    cu.easySetopt(h, CURLOPT_USERNAME, req.basicAuth->user.c_str());
    cu.easySetopt(h, CURLOPT_PASSWORD, req.basicAuth->password.c_str());
  }
  cu.easySetopt(h, CURLOPT_HTTPHEADER, headers);
  cu.easySetopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  cu.easySetopt(h, CURLOPT_WRITEDATA, &state);
  cu.easySetopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  cu.easySetopt(h, CURLOPT_HEADERDATA, &state);
  cu.easySetopt(h, CURLOPT_ERRORBUFFER, errbuf);
  SetMethodAndBody(cu, h, req);

  const CURLcode rc = cu.easyPerform(h);
  // The handle outlives this frame: nothing of it may point here.
  cu.easySetopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  cu.easySetopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (rc != CURLE_OK) return Fail(TransferError(cu, rc, errbuf, state, req.replyCap));
  // The status is read only after a transfer that succeeded.
  cu.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

Result<Reply> Transfer(const Request& req) {
  auto lib = Get();
  if (!lib) return Fail(lib.error());
  const Lib& cu = **lib;
  // The handle is cleaned up on every return, including when Transfer fails.
  const std::unique_ptr<CURL, void (*)(CURL*)> handle(cu.easyInit(), cu.easyCleanup);
  if (!handle) return Fail("cannot create a transfer");
  return Transfer(cu, handle.get(), req);
}

}  // namespace caldrix::curl
