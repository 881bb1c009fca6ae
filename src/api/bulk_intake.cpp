#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>

#include "records/browser_message_channel.hpp"
#include "core/json_fields.hpp"
#include "records/json_reader.hpp"
#include "records/share_url.hpp"
#include "core/text.hpp"
#include "api/request_body.hpp"
#include "api/server_core.hpp"

namespace caldrix::api {
namespace {

using nlohmann::json;

json Refusal(const std::string& reason) { return {{"success", false}, {"error", reason}}; }

// The checks run in order and the last failing one names the reason.
template <typename Body>
std::optional<std::string> Validate(const Body& b) {
  std::optional<std::string> reason;
  if (b.Url.empty()) reason = "missing 'url' field";
  if constexpr (std::is_same_v<Body, records::Browser2ClientP2PBody>) {
    if (b.Port == 0 && b.P2PMode != "nat") reason = "missing 'port' field";
  }
  if (b.ObjId.empty()) reason = "missing 'objId' field";
  if (b.NodeId.empty()) reason = "missing 'nodeId' field";
  return reason;
}

struct TypedItem {
  std::optional<std::string> reason;
  records::Browser2ClientBody body;
  std::string objId;
};

bool IsHttpsUrl(std::string_view url) {
  return url.size() > 8 && text::EqualFold(url.substr(0, 8), "https://");
}

// The portal is only ever reached over verified TLS: a page must not point
// the client, with its inventory headers, at a plain-HTTP server.
template <typename Body>
std::optional<std::string> CheckTransport(const Body& b) {
  if (!IsHttpsUrl(b.OriginUrl)) return "originUrl must be an https address";
  if constexpr (std::is_same_v<Body, records::Browser2ClientWDCBody>) {
    if (!records::IsSmbSharedFolder(b.SfType) && !IsHttpsUrl(b.Url))
      return "url must be an https address";
  }
  return std::nullopt;
}

// Fields the client fills in itself; whatever the page sent for them would
// otherwise choose paths, sockets or lifetimes on the client's behalf.
void DropClientOwnedFields(records::Browser2ClientWDCBody& b) {
  b.DrivePath.clear();
  b.Socket.clear();
}
void DropClientOwnedFields(records::Browser2ClientP2PBody& b) {
  b.Socket.clear();
  b.AllowedIPs.clear();
  b.ExpiresAt.clear();
  b.SessionTTLSec = 0;
}

template <typename Body>
TypedItem DecodeTyped(const json& raw, Result<Body> (*decode)(const json&)) {
  auto decoded = decode(raw);
  if (!decoded) return {decoded.error().Text(), {}, ""};
  DropClientOwnedFields(*decoded);
  TypedItem item{Validate(*decoded), {}, decoded->ObjId};
  if (!item.reason) item.reason = CheckTransport(*decoded);
  item.body = std::move(*decoded);
  return item;
}

TypedItem DecodeItem(const std::string& kind, const json& raw) {
  if (kind == records::Browser2ClientWDCBody::kType) return DecodeTyped(raw, &records::DecodeWDCBody);
  if (kind == records::Browser2ClientP2PBody::kType) return DecodeTyped(raw, &records::DecodeP2PBody);
  return {"unsupported request type", {}, ""};
}

// A string member of the generic object, exact key, strings only.
std::string StringMember(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The resources list of a bulk body; a null body or a missing list is empty.
Result<std::vector<json>> DecodeResources(const std::string& body) {
  auto parsed = ParseJsonBody(body);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return std::vector<json>{};
  if (!parsed->is_object()) {
    return Fail("cannot decode " + std::string(JsonKind(*parsed)) + " as BulkBody");
  }
  records::JsonReader reader(*parsed, "BulkBody");
  const json* list = reader.Find("resources");
  if (list == nullptr) return std::vector<json>{};
  if (!list->is_array()) {
    return Fail("field \"resources\": cannot decode " + std::string(JsonKind(*list)) +
                " as array");
  }
  return list->get<std::vector<json>>();
}

}  // namespace

std::string NewRequestUUID() {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The UUID keys the request map, so two calls must never share a time.
  std::int64_t prev = last.load();
  std::int64_t next = 0;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));

  const std::string decimal = std::to_string(next);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(decimal.data(), decimal.size(), digest, &len, EVP_sha256(), nullptr);
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

ServerCore::Handler ServerCore::makeBulkHandler(std::string kind, records::RequestQueue& queue) {
  return [this, kind = std::move(kind), &queue](const ApiRequest& req, ApiResponse& res,
                                                const log::Logger& log) -> asio::awaitable<void> {
    // A plain function in a coroutine wrapper: the frame copies nothing of the lambda.
    bulkIntake(kind, queue, req, res, log);
    co_return;
  };
}

void ServerCore::bulkIntake(const std::string& kind, records::RequestQueue& queue,
                            const ApiRequest& req, ApiResponse& res, const log::Logger& log) {
  log.Debug("New bulk request received", {{"method", req.method}});
  log.Debug("Request body received", {{"bytes", req.body.size()}});
  auto resources = DecodeResources(req.body);
  if (!resources) {
    respondWithError(res, log, "Failed to parse JSON", resources.error(), 400);
    return;
  }
  if (resources->size() > kMaxBulkItems) {
    respondWithError(res, log,
                     "Too many resources in one call (at most " + std::to_string(kMaxBulkItems) + ")",
                     std::nullopt, 400);
    return;
  }

  const std::string uuid = NewRequestUUID();
  json reply = json::object();
  std::vector<records::Browser2ClientData> valid;
  std::vector<std::string> acceptedKeys;

  for (std::size_t i = 0; i < resources->size(); ++i) {
    const json& raw = (*resources)[i];
    const std::string positionKey = "item_" + std::to_string(i);
    // JSON null reads as an empty object, anything else that is not an
    // object cannot be read at all.
    if (!raw.is_object() && !raw.is_null()) {
      reply[positionKey] = Refusal("invalid resource JSON");
      continue;
    }
    const std::string originUrl = StringMember(raw, "originUrl");
    const std::string genericObjId = StringMember(raw, "objId");
    const std::string genericKey = genericObjId.empty() ? positionKey : genericObjId;
    if (originUrl.empty()) {
      reply[genericKey] = Refusal("missing originUrl");
      continue;
    }

    TypedItem item = DecodeItem(kind, raw.is_null() ? json::object() : raw);
    const std::string key = item.reason ? genericKey : item.objId;
    if (item.reason) {
      reply[key] = Refusal(*item.reason);
      continue;
    }
    records::Browser2ClientData data;
    data.Type = kind;
    data.UUID = uuid;
    data.Origin = originUrl;
    data.Body = std::move(item.body);
    valid.push_back(std::move(data));
    acceptedKeys.push_back(key);
  }

  if (valid.empty()) {
    respondJson(res, 200, reply);
    return;
  }

  auto request = std::make_shared<records::Browser2ClientRequest>(std::move(valid));
  request->BrowserCommunicationChan = std::make_shared<records::BrowserMessageChannel>(io_, 0);
  request->Type = kind;
  request->UUID = uuid;
  request->CallerOrigin = req.Header("origin").value_or("");

  // The check of the objIds and their claim are one step: of simultaneous
  // calls for one objId exactly one gets it.
  const requests::Admission admitted = registry_.Register(request);
  std::set<std::string> taken(admitted.taken.begin(), admitted.taken.end());
  for (const auto& key : taken) reply[key] = Refusal("request already active for objId: " + key);
  std::erase_if(acceptedKeys, [&](const std::string& key) { return taken.contains(key); });
  if (!admitted.accepted && !admitted.full) {
    respondJson(res, 200, reply);
    return;
  }
  if (admitted.full) {
    log.Warn("Too many active requests, cannot handle new request", {{"active", registry_.Size()}});
    for (const auto& key : acceptedKeys) reply[key] = Refusal("too many active requests");
    respondJson(res, 503, reply);
    return;
  }
  if (!queue.try_send(boost::system::error_code{}, request)) {
    (void)registry_.Remove(uuid, "");
    log.Warn("Request queue full, cannot handle new request");
    for (const auto& key : acceptedKeys) reply[key] = Refusal("request queue full");
    respondJson(res, 503, reply);
    return;
  }
  for (const auto& key : acceptedKeys) reply[key] = {{"success", true}, {"uuid", uuid}};
  respondJson(res, 200, reply);
}

}  // namespace caldrix::api
