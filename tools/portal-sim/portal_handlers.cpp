#include "portal_handlers.hpp"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace caldrix::portalsim {
namespace {

using Json = nlohmann::json;

SimResponse JsonReply(int status, const Json& body) { return {status, "application/json", body.dump(), {}}; }

SimResponse Message(int status, const std::string& message) {
  return JsonReply(status, {{"message", message}});
}

std::string HeaderValue(const SimRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (text::EqualFold(k, name)) return v;
  }
  return "";
}

bool HasHeader(const SimRequest& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (text::EqualFold(h.first, name)) return true;
  }
  return false;
}

std::string RandomHex(int bytes) {
  std::string raw(static_cast<std::size_t>(bytes), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  return text::HexEncode(raw);
}

std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

PortalSim::PortalSim(SimConfig config, std::string callsFile)
    : config_(std::move(config)), used_(config_.failures.size(), 0) {
  calls_ = std::fopen(callsFile.c_str(), "a");
}

PortalSim::~PortalSim() {
  if (calls_ != nullptr) std::fclose(calls_);
}

SimResponse PortalSim::Handle(const SimRequest& req) {
  std::lock_guard lock(mu_);
  const std::string path = PathOf(req.target);
  std::string call;
  std::string payload;
  SimResponse resp;
  if (path == "/_sim/echo") {
    resp = applyRules("", path, -1, "", [&] {
      Json headers = Json::array();
      for (const auto& [k, v] : req.headers) headers.push_back({k, v});
      return JsonReply(200, {{"method", req.method}, {"target", req.target}, {"headers", headers},
                             {"body", req.body}});
    });
  } else if (HasHeader(req, "X-P2P") || HasHeader(req, "X-WebDAV")) {
    resp = portalCall(req, HasHeader(req, "X-P2P") ? "X-P2P" : "X-WebDAV", call, payload);
  } else {
    resp = applyRules("", path, -1, "", [] { return Message(404, "not found"); });
  }
  record(req, call, payload, resp);
  return resp;
}

SimResponse PortalSim::applyRules(const std::string& call, const std::string& path, int bulkIndex,
                                  const std::string& objId,
                                  const std::function<SimResponse()>& normal) {
  const FailureRule* rule = matchFailure(call, path, bulkIndex, objId);
  if (rule != nullptr && rule->status) {
    return {*rule->status, rule->contentType, rule->body, std::chrono::milliseconds(rule->delayMs)};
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
  const Json payload = Json::parse(payloadOut, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return Message(400, "payload is not a JSON object");
  callOut = payload.value("type", "");
  const std::string objId = payload.value("objId", "");

  // The bulk step is known before the reply, so rules can aim at it.
  int bulkIndex = -1;
  if (callOut == "createSession") {
    if (HeaderValue(req, "X-BULK-FIRST-TIME") == "true") {
      bulkIndex = 0;
    } else if (auto it = bulks_.find(HeaderValue(req, "X-BULK-KEY")); it != bulks_.end()) {
      bulkIndex = it->second.index + 1;
    }
  }
  const std::string call = callOut;
  return applyRules(call, PathOf(req.target), bulkIndex, objId, [&] {
    if (call == "createSession") return createSession(req);
    if (call == "ping") return JsonReply(200, {{"status", "ok"}});
    if (call == "askCredential") return Message(501, "askCredential is not served by this simulator yet");
    return Message(400, "unknown call type \"" + call + "\"");
  });
}

SimResponse PortalSim::createSession(const SimRequest& req) {
  Bulk bulk;
  if (HeaderValue(req, "X-BULK-FIRST-TIME") == "true") {
    bulk = Bulk{nextBulk_++, 0};
  } else if (HasHeader(req, "X-BULK-KEY")) {
    auto it = bulks_.find(HeaderValue(req, "X-BULK-KEY"));
    if (it == bulks_.end()) return Message(403, "unknown bulk key");
    bulk = Bulk{it->second.id, it->second.index + 1};
    bulks_.erase(it);  // a bulk code opens exactly one next step
  } else {
    return Message(400, "missing bulk header");
  }
  const std::string code = RandomHex(8);
  bulks_[code] = bulk;
  const std::string secret =
      "S" + std::to_string(bulk.id) + "-" + std::to_string(bulk.index) + "-" + RandomHex(3);
  return JsonReply(200, {{"secret", secret},
                         {"bulkCode", code},
                         {"isSecretMaster", bulk.index == config_.masterIndex}});
}

const FailureRule* PortalSim::matchFailure(const std::string& call, const std::string& path,
                                           int bulkIndex, const std::string& objId) {
  for (std::size_t i = 0; i < config_.failures.size(); ++i) {
    const FailureRule& r = config_.failures[i];
    if (!r.call.empty() && r.call != call) continue;
    if (!r.path.empty() && r.path != path) continue;
    if (r.bulkIndex && *r.bulkIndex != bulkIndex) continue;
    if (!r.objId.empty() && r.objId != objId) continue;
    if (r.times > 0 && used_[i] >= r.times) continue;
    ++used_[i];
    return &r;
  }
  return nullptr;
}

void PortalSim::record(const SimRequest& req, const std::string& call, const std::string& payload,
                       const SimResponse& resp) {
  if (calls_ == nullptr) return;
  Json headers = Json::array();
  for (const auto& [k, v] : req.headers) headers.push_back({k, v});
  Json line = {{"method", req.method}, {"target", req.target}, {"headers", headers},
               {"call", call},         {"status", resp.status}, {"reply", resp.body},
               {"connection", req.connection}};
  const Json decoded = Json::parse(payload, nullptr, false);
  line["payload"] = decoded.is_discarded() ? Json() : decoded;
  line["payloadText"] = payload;
  const std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), calls_);
  std::fflush(calls_);
}

}  // namespace caldrix::portalsim
