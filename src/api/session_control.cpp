/*
 * Handlers for the message, status and removal routes, with the body decoding and checks they
 * share. Each handler checks the method, decodes the JSON body and validates its fields, writing
 * the refusal and returning early on the first failure. A request whose recorded caller origin
 * differs from the call's Origin header is refused or read as unknown. The message handler races
 * the send to the request's channel against the request's stop, the app's end and a timer. Removal
 * runs the callback on the blocking pool and answers once it returns, while status reads the
 * registry per objId.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "records/browser_message_channel.hpp"
#include "core/json_fields.hpp"
#include "records/json_reader.hpp"
#include "api/request_body.hpp"
#include "api/server_core.hpp"
#include "core/await_tuple.hpp"

namespace caldrix::api {

using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// Written as these exact bytes, labelled as plain text like any body
// without a type of its own.
constexpr const char* kUpdated = R"({"status":"updated"})";
constexpr const char* kRemoved = R"({"status":"removed"})";

void respondStatusBody(ApiResponse& res, const char* body) {
  res.status = 200;
  res.Set("Content-Type", kPlainText);
  res.body = body;
}

// A JSON object body; JSON null counts as an empty object.
Result<json> DecodeObject(const std::string& body) {
  auto parsed = ParseJsonBody(body);
  if (!parsed) return Fail(parsed.error());
  // So a body of "null" passes as {} and is then refused for its missing uuid.
  if (parsed->is_null()) return json::object();
  if (!parsed->is_object()) {
    // For example, a body of [1] fails with "cannot decode" followed by the kind JsonKind names
    // and "as object".
    return Fail("cannot decode " + std::string(JsonKind(*parsed)) + " as object");
  }
  return parsed;
}

// A list of strings; JSON null counts as an empty list.
Result<std::vector<std::string>> DecodeStringList(const std::string& body) {
  auto parsed = ParseJsonBody(body);
  if (!parsed) return Fail(parsed.error());
  std::vector<std::string> out;
  // A "null" body asks for no objIds and gets an empty {} reply.
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) {
    return Fail("cannot decode " + std::string(JsonKind(*parsed)) + " as list");
  }
  for (const auto& v : *parsed) {
    // One non-string element fails the whole list; no partial list is returned.
    if (!v.is_string()) return Fail("cannot decode " + std::string(JsonKind(v)) + " as string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A non-empty string member, or nullopt.
std::optional<std::string> NonEmptyString(const json& obj, const char* key) {
  const auto it = obj.find(key);
  // A number, null or "" all count as absent, so {"uuid":5} is refused just like a missing uuid.
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// A 400 for a field that failed validation.
void RefuseField(ApiResponse& res, const log::Logger& log, const char* message) {
  respondWithError(res, log, message, std::nullopt, 400);
}

// The body of the message and removal calls: an object with a "uuid".
struct UUIDBody {
  json body;
  std::string uuid;
};

// The decoded body, or nullopt once the refusal has been written.
std::optional<UUIDBody> DecodeUUIDBody(const ApiRequest& req, ApiResponse& res,
                                       const log::Logger& log) {
  auto body = DecodeObject(req.body);
  if (!body) {
    respondWithError(res, log, "Failed to parse JSON", body.error(), 400);
    return std::nullopt;
  }
  auto uuid = NonEmptyString(*body, "uuid");
  if (!uuid) {
    RefuseField(res, log, "Missing or invalid 'uuid' field");
    return std::nullopt;
  }
  return UUIDBody{std::move(*body), std::move(*uuid)};
}

// Another page must not read, steer or end a request it did not make.
bool SameCaller(const records::Browser2ClientRequest& request, const ApiRequest& req) {
  // An empty CallerOrigin matches a call that has no Origin header or an empty one, since a
  // missing header reads as empty.
  return request.CallerOrigin == req.Header("origin").value_or("");
}

void RefuseForeignOrigin(ApiResponse& res, const log::Logger& log, const ApiRequest& req) {
  log.Warn("Call from another origin refused", {{"origin", req.Header("origin").value_or("")}});
  respondPlain(res, 403, "Request belongs to another origin");
}

bool RequirePost(const ApiRequest& req, ApiResponse& res, const log::Logger& log) {
  // Only an exact, case-sensitive "POST" passes; any other method gets a plain-text 405.
  if (req.method == "POST") return true;
  log.Warn("Method not allowed", {{"method", req.method}});
  respondPlain(res, 405, "Method not allowed");
  return false;
}

}  // namespace

std::pair<std::string, bool> ServerCore::getUUIDByObjId(const std::string& objId) const {
  // An empty objId is unknown without asking the registry.
  if (objId.empty()) return {"", false};
  if (auto uuid = registry_.Owner(objId)) return {*uuid, true};
  return {"", false};
}

asio::awaitable<void> ServerCore::handleBrowser2ClientCommunication(const ApiRequest& req,
                                                                    ApiResponse& res,
                                                                    const log::Logger& log) {
  if (!RequirePost(req, res, log)) co_return;
  const auto call = DecodeUUIDBody(req, res, log);
  if (!call) co_return;
  const std::string& uuid = call->uuid;
  // The order of checks fixes which 400 a bad body gets: uuid, then operation, then data. An empty
  // operation counts as missing.
  const auto operation = NonEmptyString(call->body, "operation");
  if (!operation) {
    RefuseField(res, log, "Missing or invalid 'operation' field");
    co_return;
  }
  const auto data = call->body.find("data");
  if (data == call->body.end() || !data->is_object()) {
    RefuseField(res, log, "Missing or invalid 'data' field");
    co_return;
  }

  const requests::RequestPtr request = registry_.Find(uuid);
  if (!request) {
    log.Warn("Request with given uuid not found", {{"uuid", uuid}});
    respondPlain(res, 404, "Request with given uuid not found");
    co_return;
  }
  // A found request without a channel cannot take messages and is answered with 500.
  if (!request || !request->BrowserCommunicationChan) {
    log.Error("Invalid active request structure", {{"uuid", uuid}});
    respondPlain(res, 500, "Invalid active request");
    co_return;
  }
  // Checked before any send, so a page of another origin never puts a message on the channel.
  if (!SameCaller(*request, req)) {
    RefuseForeignOrigin(res, log, req);
    co_return;
  }

  // The task takes messages only between its operations, and a task that
  // has ended takes none: wait for it, but not past its end, the app's end
  // or the hand-over limit.
  asio::steady_timer limit(co_await asio::this_coro::executor, config_.messageHandOverLimit);
  records::BrowserCommunicationMessage message{*operation, *data};
  // Whichever of the four waits finishes first decides the reply, and the others are cancelled.
  // The index of the resulting variant names the winner: 0 send, 1 stop, 2 app end, 3 timer.
  const auto outcome = co_await (
      request->BrowserCommunicationChan->async_send(boost::system::error_code{}, std::move(message),
                                                    kAwaitTuple) ||
      request->StopChan.AsyncWait(kAwaitTuple) || config_.appDone.AsyncWait(kAwaitTuple) ||
      limit.async_wait(kAwaitTuple));
  // A send that completes with an error falls through to 410, as do a stop and the app's end.
  if (outcome.index() == 0 && !std::get<0>(std::get<0>(outcome))) {
    respondStatusBody(res, kUpdated);
    co_return;
  }
  // Only the expired limit gets 503: neither the stop nor the app's end had fired, but the message
  // was not taken within messageHandOverLimit.
  if (outcome.index() == 3) {
    respondWithError(res, log, "Request did not take the message in time", std::nullopt, 503);
    co_return;
  }
  respondWithError(res, log, "Request no longer accepts messages", std::nullopt, 410);
}

asio::awaitable<void> ServerCore::handleCheckDriveStatus(const ApiRequest& req, ApiResponse& res,
                                                         const log::Logger& log) {
  // The kind selects which body FoundEntry reads, and addressKey names the key the address is
  // reported under.
  co_await handleStatus(records::Browser2ClientWDCBody::kType, "driveLetter", req, res, log);
}

asio::awaitable<void> ServerCore::handleCheckP2PStatus(const ApiRequest& req, ApiResponse& res,
                                                       const log::Logger& log) {
  co_await handleStatus(records::Browser2ClientP2PBody::kType, "upstreamAddress", req, res, log);
}

namespace {

// The found entry of one item of the endpoint's kind, or nullopt.
template <typename Body>
std::optional<json> FoundEntry(const records::Browser2ClientData& item, const Body* body,
                               const std::string& objId, const char* addressKey,
                               const std::string& uuid) {
  // An item of the other kind gives a null body, and an item holding a different objId gives no
  // match; both read as unknown.
  if (body == nullptr || body->ObjId != objId) return std::nullopt;
  json entry(json::value_t::object);
  entry["status"] = static_cast<int>(item.Status);
  if constexpr (std::is_same_v<Body, records::Browser2ClientWDCBody>) {
    // WDC items report DrivePath and P2P items report UpstreamAddress, each under addressKey.
    entry[addressKey] = body->DrivePath;
  } else {
    entry[addressKey] = body->UpstreamAddress;
  }
  entry["objId"] = body->ObjId;
  entry["uuid"] = uuid;
  entry["nodeId"] = body->NodeId;
  return entry;
}

// Assigned member by member: a status poll answers many of these per call,
// and the braced form builds each through temporary arrays.
json UnknownEntry(const std::string& objId, const char* addressKey) {
  // A status of -1 marks an unknown objId. Unlike a found entry, it carries no nodeId and an empty
  // uuid.
  json entry(json::value_t::object);
  entry["status"] = -1;
  entry[addressKey] = "";
  entry["objId"] = objId;
  entry["uuid"] = "";
  return entry;
}

}  // namespace

asio::awaitable<void> ServerCore::handleStatus(const char* kind, const char* addressKey,
                                               const ApiRequest& req, ApiResponse& res,
                                               const log::Logger& log) {
  if (!RequirePost(req, res, log)) co_return;
  auto objIds = DecodeStringList(req.body);
  if (!objIds) {
    respondWithError(res, log, "Failed to parse JSON", objIds.error(), 400);
    co_return;
  }
  // Checked after parsing, so the whole body is decoded before a list of 1025 objIds is refused.
  if (objIds->size() > kMaxStatusObjIds) {
    respondWithError(res, log,
                     "Too many objIds in one call (at most " + std::to_string(kMaxStatusObjIds) + ")",
                     std::nullopt, 400);
    co_return;
  }
  // Keyed by objId, so a repeated objId yields one entry, rewritten on each occurrence.
  json reply = json::object();
  for (const auto& objId : *objIds) {
    const auto [uuid, known] = getUUIDByObjId(objId);
    const requests::RequestPtr request = known ? registry_.Find(uuid) : nullptr;
    // Another origin's requests read as unknown.
    const auto item = request && SameCaller(*request, req) ? registry_.Item(uuid, objId) : std::nullopt;
    // The item is looked up only for a registered, same-origin request; every other case gets the
    // unknown entry.
    if (item) {
      std::optional<json> found;
      if (std::string_view(kind) == records::Browser2ClientWDCBody::kType) {
        found = FoundEntry(*item, item->GetWDCBody(), objId, addressKey, uuid);
      } else {
        found = FoundEntry(*item, item->GetP2PBody(), objId, addressKey, uuid);
      }
      if (found) {
        reply[objId] = std::move(*found);
        continue;
      }
    }
    reply[objId] = UnknownEntry(objId, addressKey);
  }
  respondJson(res, 200, reply);
}

asio::awaitable<void> ServerCore::handleDriveUnmount(const ApiRequest& req, ApiResponse& res,
                                                     const log::Logger& log) {
  co_await handleRemoval(req, res, log);
}

asio::awaitable<void> ServerCore::handleP2PDisconnect(const ApiRequest& req, ApiResponse& res,
                                                      const log::Logger& log) {
  co_await handleRemoval(req, res, log);
}

asio::awaitable<void> ServerCore::handleRemoval(const ApiRequest& req, ApiResponse& res,
                                                const log::Logger& log) {
  // This 405 goes through respondWithError, unlike the plain-text 405 that RequirePost writes.
  if (req.method != "POST") {
    respondWithError(res, log, "Method not allowed", std::nullopt, 405);
    co_return;
  }
  const auto call = DecodeUUIDBody(req, res, log);
  if (!call) co_return;
  const auto objIdField = call->body.find("objId");
  // objId must be a string but, unlike uuid, may be empty.
  if (objIdField == call->body.end() || !objIdField->is_string()) {
    RefuseField(res, log, "Missing or invalid 'objId' field");
    co_return;
  }
  // While the callback is unset, every removal call that reaches this point gets 500.
  if (!callbacks_.RemoveRequestFunc) {
    respondWithError(res, log, "RemoveRequestFunc not set", std::nullopt, 500);
    co_return;
  }
  // Only a found request of another origin is refused; an unknown uuid still reaches the callback.
  if (const requests::RequestPtr request = registry_.Find(call->uuid); request && !SameCaller(*request, req)) {
    RefuseForeignOrigin(res, log, req);
    co_return;
  }
  // Removal unmounts drives, which blocks: it runs on the blocking pool.
  auto removal = blocking_->Run(BlockingKind::kRemoval, [fn = callbacks_.RemoveRequestFunc, uuid = call->uuid,
                                                        objId = objIdField->get<std::string>()] {
    fn(uuid, objId);
  });
  // The reply waits until the callback returns, so "removed" is written only after the removal has
  // run.
  co_await std::move(removal);
  respondStatusBody(res, kRemoved);
}

}  // namespace caldrix::api
