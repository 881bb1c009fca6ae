/*
 * Answers the simulated portal's HTTP requests. Handle sorts each request, by path and headers,
 * into the echo endpoint, a portal call carried as Base64 JSON in a header, the compatibility
 * listing, a share request to forward upstream, or a 404. Each answer first passes through
 * applyRules, where the first matching configured failure may replace or delay it, and is then
 * written as one line to the calls file. Bulk codes, granted secrets and failure-rule counters
 * change only under the mutex Handle takes. Forwarded share requests are recorded later through
 * RecordForwarded.
 */
#include "portal_handlers.hpp"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/host_port.hpp"
#include "core/text.hpp"

namespace caldrix::portalsim {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kCompatibilityPath = "/api/compatibility/caldrix-adc/";

// The body is compact JSON; every other field keeps SimResponse's defaults.
SimResponse JsonReply(int status, const Json& body) {
  SimResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

SimResponse Message(int status, const std::string& message) {
  return JsonReply(status, {{"message", message}});
}

// Compares names case-insensitively and returns the first match, so only the first of several
// same-named headers is ever read.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::string HeaderValue(const SimRequest& req, std::string_view name) {
  const std::string* v = FindHeader(req.headers, name);
  // A missing header reads as "", the same as an empty one; HasHeader tells the two apart.
  return v == nullptr ? "" : *v;
}

bool HasHeader(const SimRequest& req, std::string_view name) {
  return FindHeader(req.headers, name) != nullptr;
}

// The result is twice the byte count in length: 8 random bytes give 16 hex characters.
std::string RandomHex(int bytes) {
  std::string raw(static_cast<std::size_t>(bytes), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  return text::HexEncode(raw);
}

// "/dav/a?x=1" becomes "/dav/a"; a target without '?' is returned whole.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// The path of an absolute URL ("https://host:port/a/b" -> "/a/b"); empty
// when `url` is not absolute.
std::string UrlPath(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  const auto slash = url.find('/', scheme + 3);
  return slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
}

// Headers that describe this hop only; "expect" too, since the body is
// already here.
bool HopByHop(std::string_view name) {
  // "host" is dropped here because shareRequest adds its own Host for the upstream.
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "proxy-authorization",
                             "te", "trailer", "transfer-encoding", "upgrade", "content-length",
                             "host", "expect"}) {
    if (text::EqualFold(name, h)) return true;
  }
  return false;
}

// The upstream's host and port serve both as the forwarded Host header and as the authority of a
// rewritten Destination.
std::string HostHeader(const ShareConfig& share) {
  return net::JoinHostPort(share.upstreamHost, share.upstreamPort);
}

}  // namespace

// used_ holds one use counter per failure rule, at the same index as in config_.failures.
PortalSim::PortalSim(SimConfig config, const std::string& callsFile, SimEndpoints endpoints)
    : config_(std::move(config)),
      endpoints_(std::move(endpoints)),
      calls_(callsFile),
      used_(config_.failures.size(), 0) {}

SimResponse PortalSim::Handle(const SimRequest& req) {
  // One lock covers the whole request, so concurrent connections are handled one at a time.
  std::lock_guard lock(mu_);
  const std::string path = PathOf(req.target);
  std::string call;
  std::string payload;
  SimResponse resp;
  // The echo endpoint has an empty call, so only rules that leave call empty (matching by path or
  // method) can reach it.
  if (path == "/_sim/echo") {
    resp = applyRules({"", path, req.method, -1, ""}, [&] {
      Json headers = Json::array();
      for (const auto& [k, v] : req.headers) headers.push_back({k, v});
      return JsonReply(200, {{"method", req.method}, {"target", req.target}, {"headers", headers},
                             {"body", req.body}});
    });
  } else if (HasHeader(req, "X-P2P") || HasHeader(req, "X-WebDAV")) {
    // When both headers are present, X-P2P wins.
    resp = portalCall(req, HasHeader(req, "X-P2P") ? "X-P2P" : "X-WebDAV", call, payload);
  } else if (path.starts_with(kCompatibilityPath)) {
    call = "compatibility";
    resp = applyRules({call, path, req.method, -1, ""}, [this] { return compatibility(); });
  } else if (const ShareConfig* share = shareFor(path); share != nullptr) {
    call = "share";
    resp = shareRequest(req, *share);
    // A forward returns without a record here and is recorded later by RecordForwarded. Rejections
    // such as a 403 fall through and are recorded below.
    if (resp.forward) return resp;
  } else {
    // Unknown paths still go through the rules, so a rule keyed by path can answer in place of the
    // 404.
    resp = applyRules({"", path, req.method, -1, ""}, [] { return Message(404, "not found"); });
  }
  // call and payload stay empty except for portal calls and shares.
  record(req, call, payload, resp);
  return resp;
}

void PortalSim::RecordForwarded(const SimRequest& req, const SimResponse& resp) {
  SimResponse summary;
  summary.status = resp.status;  // file contents stay out of the record
  record(req, "share", "", summary);
}

// A matched rule that has a status replaces the answer entirely, including its body, content type
// and delay, and the normal handler never runs. A rule without a status only delays the normal
// answer: {call:"ping", delayMs:500} sends the usual ping reply 500 ms late. Either kind uses up
// one of the rule's times.
SimResponse PortalSim::applyRules(const RuleKey& key, const std::function<SimResponse()>& normal) {
  const FailureRule* rule = matchFailure(key);
  if (rule != nullptr && rule->status) {
    SimResponse r;
    r.status = *rule->status;
    r.contentType = rule->contentType;
    r.body = rule->body;
    r.delay = std::chrono::milliseconds(rule->delayMs);
    return r;
  }
  SimResponse resp = normal();
  if (rule != nullptr) resp.delay = std::chrono::milliseconds(rule->delayMs);
  return resp;
}

SimResponse PortalSim::portalCall(const SimRequest& req, const std::string& payloadHeader,
                                  std::string& callOut, std::string& payloadOut) {
  auto decoded = base64::Decode(HeaderValue(req, payloadHeader));
  if (!decoded) return Message(400, payloadHeader + " is not Base64");
  payloadOut = std::move(*decoded);
  // The non-throwing parse marks invalid JSON as discarded instead of raising.
  const Json payload = Json::parse(payloadOut, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return Message(400, "payload is not a JSON object");
  // A payload without "type" gives "", which ends in a 400 "unknown call type" answer.
  callOut = payload.value("type", "");
  const std::string objId = payload.value("objId", "");

  // The bulk step is known before the reply, so rules can aim at it.
  int bulkIndex = -1;
  // A first-time request is step 0; a known bulk key gives that key's step plus 1; an unknown key
  // leaves -1, so no rule aimed at a step matches. For example, a code issued at step 1 makes this
  // request step 2. When a rule with a status answers, createSession never runs, so the presented
  // code is not consumed and can be retried.
  if (callOut == "createSession") {
    if (HeaderValue(req, "X-BULK-FIRST-TIME") == "true") {
      bulkIndex = 0;
    } else if (auto it = bulks_.find(HeaderValue(req, "X-BULK-KEY")); it != bulks_.end()) {
      bulkIndex = it->second.index + 1;
    }
  }
  // Which credential list answers: WebDAV shares, SMB shares (a shared
  // folder body, which always carries "sfType") or p2p items.
  const std::string kind = payloadHeader == "X-WebDAV" ? "webdav"
                           : payload.contains("sfType") ? "smb"
                                                        : "p2p";
  // Secrets granted through a share's own URL open that share.
  const ShareConfig* share = payloadHeader == "X-WebDAV" ? shareFor(PathOf(req.target)) : nullptr;
  const std::string call = callOut;
  return applyRules({call, PathOf(req.target), req.method, bulkIndex, objId}, [&] {
    if (call == "createSession") return createSession(req, share);
    if (call == "ping") return JsonReply(200, {{"status", "ok"}});
    if (call == "askCredential") return askCredential(kind);
    return Message(400, "unknown call type \"" + call + "\"");
  });
}

SimResponse PortalSim::createSession(const SimRequest& req, const ShareConfig* share) {
  Bulk bulk;
  if (HeaderValue(req, "X-BULK-FIRST-TIME") == "true") {
    // A new chain takes the next chain id and starts at step 0.
    bulk = Bulk{nextBulk_++, 0};
  } else if (HasHeader(req, "X-BULK-KEY")) {
    auto it = bulks_.find(HeaderValue(req, "X-BULK-KEY"));
    if (it == bulks_.end()) return Message(403, "unknown bulk key");
    bulk = Bulk{it->second.id, it->second.index + 1};
    // Presenting the same code again then meets the 403 above.
    bulks_.erase(it);  // a bulk code opens exactly one next step
  } else {
    return Message(400, "missing bulk header");
  }
  const std::string code = RandomHex(8);
  // The next step must present this code; its index is then one past this one.
  bulks_[code] = bulk;
  const std::string secret =
      "S" + std::to_string(bulk.id) + "-" + std::to_string(bulk.index) + "-" + RandomHex(8);
  // shareRequest later accepts this secret only for this share's prefix.
  if (share != nullptr) shareSecrets_[secret] = share->prefix;
  // With masterIndex 1, only the second step of a chain reports true.
  return JsonReply(200, {{"secret", secret},
                         {"bulkCode", code},
                         {"isSecretMaster", bulk.index == config_.masterIndex}});
}

SimResponse PortalSim::askCredential(const std::string& kind) const {
  // A kind missing from the configuration yields an empty list. The list is a copy, so the filling
  // below leaves the configuration unchanged.
  Json list = config_.credentials.value(kind, Json::array());
  if (kind != "webdav") {
    // Credentials that leave the tunnel endpoint open point at ours.
    for (auto& c : list) {
      if (!c.is_object()) continue;
      // Only entries with neither a url nor a non-zero port are filled: {"user":"a"} gains the
      // tunnel host and port, while an entry with either one set is left as configured.
      if (c.value("url", "").empty() && c.value("port", 0) == 0) {
        c["url"] = endpoints_.tunnelHost;
        c["port"] = endpoints_.tunnelPort;
      }
    }
  }
  return JsonReply(200, list);
}

SimResponse PortalSim::compatibility() const {
  return JsonReply(200, {{"files", config_.compatFiles}, {"min", config_.compatMin}, {"max", config_.compatMax}});
}

// The first share in configuration order wins. Prefix "/dav/" matches "/dav/x", and also the bare
// "/dav".
const ShareConfig* PortalSim::shareFor(const std::string& path) const {
  for (const auto& s : config_.shares) {
    // "/dav" alone names the share's root as well as "/dav/".
    if (path.starts_with(s.prefix) || path + "/" == s.prefix) return &s;
  }
  return nullptr;
}

SimResponse PortalSim::shareRequest(const SimRequest& req, const ShareConfig& share) {
  const std::string path = PathOf(req.target);
  // The certificate check comes before the secret check, so a share that wants a certificate
  // refuses uncertified connections even when they carry a valid secret.
  if (share.requireClientCert && !req.clientCertVerified) {
    return Message(403, "a client certificate is required for " + share.prefix);
  }
  // A missing header looks up "", which no issued secret equals, since each starts with 'S'.
  auto granted = shareSecrets_.find(HeaderValue(req, "x-secret"));
  if (granted == shareSecrets_.end() || granted->second != share.prefix) {
    return Message(403, "x-secret was not issued for " + share.prefix);
  }
  // The target, query included, is passed on unchanged, so the upstream sees the same path as the
  // client.
  Forward f{share.upstreamHost, share.upstreamPort, req.method, req.target, {}, req.body};
  // The Host header is added first; the client's own Host is dropped as hop-by-hop.
  f.headers.emplace_back("Host", HostHeader(share));
  for (const auto& [name, value] : req.headers) {
    if (HopByHop(name)) continue;
    if (text::EqualFold(name, "Destination")) {
      // A copy or move stays inside the share; the upstream sees its own URL.
      const std::string target = UrlPath(value);
      if (shareFor(PathOf(target)) != &share) {
        return Message(403, "Destination " + value + " is outside " + share.prefix);
      }
      f.headers.emplace_back(name, "http://" + HostHeader(share) + target);
      continue;
    }
    f.headers.emplace_back(name, value);
  }
  // A rule with a status refuses the share request in place of forwarding it; a rule without one
  // only delays the forward.
  return applyRules({"share", path, req.method, -1, ""}, [&] {
    SimResponse r;
    r.forward = std::move(f);
    return r;
  });
}

// Rules are tried in configuration order and the first match wins. Empty fields, and an unset
// bulkIndex, match anything. A rule with times 2 applies to the first two matching requests; the
// third falls through to later rules or to the normal answer, and times 0 means unlimited.
const FailureRule* PortalSim::matchFailure(const RuleKey& key) {
  for (std::size_t i = 0; i < config_.failures.size(); ++i) {
    const FailureRule& r = config_.failures[i];
    if (!r.call.empty() && r.call != key.call) continue;
    if (!r.path.empty() && r.path != key.path) continue;
    if (!r.method.empty() && !text::EqualFold(r.method, key.method)) continue;
    if (r.bulkIndex && *r.bulkIndex != key.bulkIndex) continue;
    if (!r.objId.empty() && r.objId != key.objId) continue;
    if (r.times > 0 && used_[i] >= r.times) continue;
    // The use is counted at the match, whether the rule replaces the answer or only delays it.
    ++used_[i];
    return &r;
  }
  return nullptr;
}

void PortalSim::record(const SimRequest& req, const std::string& call, const std::string& payload,
                       const SimResponse& resp) {
  Json headers = Json::array();
  for (const auto& [k, v] : req.headers) headers.push_back({k, v});
  Json line = {{"method", req.method}, {"target", req.target}, {"headers", headers},
               {"call", call},         {"status", resp.status}, {"reply", resp.body},
               {"connection", req.connection}};
  // An empty or non-JSON payload is stored as null, while payloadText keeps the raw text.
  const Json decoded = Json::parse(payload, nullptr, false);
  line["payload"] = decoded.is_discarded() ? Json() : decoded;
  line["payloadText"] = payload;
  // JsonlFile serializes appends itself, so RecordForwarded, which runs without mu_, still writes
  // whole lines.
  calls_.Append(line);
}

}  // namespace caldrix::portalsim
