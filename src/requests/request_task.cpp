/*
 * Drives one request through its life as coroutines that share one heap-held RequestTask.
 * RunRequestTask finds the queued request in the registry, builds the task and awaits Run. For P2P
 * and WDC requests, Run first gets every portal origin approved and then creates one session per
 * item; every request then waits in a loop for pings, browser messages or a stop. Before each
 * step, items are read again from the registry by objId, because any of them may be removed while
 * a call is awaited. Failures go through handleRemoteResourceError, and Finish cancels the ping
 * timer once Run has returned.
 */
#include "requests/request_task.hpp"

#include "requests/request_task_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include "requests/item_resources.hpp"
#include "requests/portal_calls.hpp"
#include "records/browser_message_channel.hpp"
#include "records/json_reader.hpp"
#include "osmanager/os_manager.hpp"
#include "core/json_limits.hpp"
#include "requests/credential_values.hpp"
#include "requests/portal_approval.hpp"

namespace caldrix::requests {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace detail {

// The timer starts at time_point::max, so waitLoop's wait on it cannot fire until startPingTicker
// gives it a real expiry.
RequestTask::RequestTask(RequestTaskEnv env, RequestPtr request, log::Logger logger,
                         const asio::any_io_executor& ex)
    : env_(std::move(env)),
      request_(std::move(request)),
      log_(std::move(logger)),
      pingTimer_(ex, asio::steady_timer::time_point::max()) {}

void RequestTask::Finish() {
  // The timer is only cancelled when startPingTicker has armed it.
  if (pingStarted_) {
    pingTimer_.cancel();
    log_.Debug("Ping ticker stopped");
  }
  log_.Debug("Request processing finished");
}

// The registry is asked on every call, so the list leaves out items removed while an earlier await
// was pending.
std::vector<std::string> RequestTask::objIds() const { return env_.registry->ObjIds(uuid()); }

std::optional<PortalItem> RequestTask::portalItem(const std::string& objId) const {
  return portalItemOf(*env_.registry, uuid(), objId);
}

std::shared_ptr<osmanager::OsManager> RequestTask::os() const {
  // Null when no factory was given; callers must also expect the factory itself to return null.
  return env_.osManager ? env_.osManager() : nullptr;
}

std::map<std::string, std::string> RequestTask::inventoryHeaders() const {
  auto host = os();
  // Without a host layer, portal calls carry no inventory headers.
  return host ? host->GetHeaderBasicInfo() : std::map<std::string, std::string>{};
}

// The registry's false, for a request that is gone, is ignored.
void RequestTask::setAllStatus(records::ItemStatus status) { env_.registry->SetAllStatus(uuid(), status); }

void RequestTask::fail(const std::string& objId, const Error& err, const std::string& message) {
  handleRemoteResourceError(env_, log_, request_, objId, err, message);
}

void RequestTask::update(const std::string& message, const std::string* objId) {
  emitUpdateRequest(env_, request_, message, objId);
}

// Expects {"objId": "..."} and opens that WDC item's drive path in the file explorer. A malformed
// message, or any present item whose body is not WDC, ends the task. An objId that matches
// nothing, or an open that fails, leaves the task waiting.
Next RequestTask::openVolume(const records::Json& data) {
  if (!data.is_object()) {
    fail("", Error::New("invalid communication data type"), "Invalid communication data type");
    return Next::End;
  }
  const auto it = data.find("objId");
  if (it == data.end() || !it->is_string()) {
    fail("", Error::New("objId not found or not a string"), "objId not found or not a string");
    return Next::End;
  }
  const std::string wanted = it->get<std::string>();

  // Scan a copy; the explorer is started without any lock held.
  bool badBody = false;
  std::optional<std::pair<std::string, std::string>> match;  // drive path, objId
  // Each item is copied out of the registry. An item removed since objIds() comes back as nullopt
  // and is skipped.
  for (const auto& objId : objIds()) {
    const auto item = env_.registry->Item(uuid(), objId);
    const auto* body = item ? item->GetWDCBody() : nullptr;
    if (item && body == nullptr) {
      badBody = true;
      break;
    }
    if (body != nullptr && body->ObjId == wanted) {
      match.emplace(body->DrivePath, body->ObjId);
      break;
    }
  }
  if (badBody) {
    fail("", Error::New("invalid body type for WDC"), "Invalid body type for WDC");
    return Next::End;
  }
  // When no item matches, nothing is reported.
  if (match) {
    auto host = os();
    // A missing host layer is reported the same way as a failed open.
    Status st = host ? host->OpenVolumeInFileExplorer(match->first, "", "")
                     : Status(Fail("host integration not initialized"));
    if (!st) {
      // Only the matched item is marked ERROR; the task keeps waiting for messages.
      fail(match->second, st.error(), "Error while opening Volume in file explorer via browser");
    }
  }
  return Next::Wait;
}

bool RequestTask::startPingTicker() {
  // Only the first call arms the timer, so a later mount does not restart the interval.
  if (pingStarted_) return false;
  pingStarted_ = true;
  pingTimer_.expires_after(env_.pingInterval);
  return true;
}

}  // namespace detail

namespace {

using detail::Next;
using detail::RequestTask;

asio::awaitable<void> Run(std::shared_ptr<RequestTask> t);
asio::awaitable<bool> approvalPhase(std::shared_ptr<RequestTask> t);
asio::awaitable<bool> sessionPhase(std::shared_ptr<RequestTask> t);
asio::awaitable<void> waitLoop(std::shared_ptr<RequestTask> t);
asio::awaitable<void> pingAll(std::shared_ptr<RequestTask> t);
asio::awaitable<Next> handleMessage(std::shared_ptr<RequestTask> t, records::BrowserCommunicationMessage msg);

asio::awaitable<void> Run(std::shared_ptr<RequestTask> t) {
  const std::string type = t->request_->Type;
  bool secretsGranted = true;
  // Requests of any other type skip approval and sessions and go straight to waiting.
  if (type == records::Browser2ClientP2PBody::kType || type == records::Browser2ClientWDCBody::kType) {
    auto approval = approvalPhase(t);
    // A refusal or a failed session ends the task here, before any waiting.
    if (!co_await std::move(approval)) co_return;
    auto phase = sessionPhase(t);
    secretsGranted = co_await std::move(phase);
  }
  if (!secretsGranted) co_return;
  auto loop = waitLoop(t);
  co_await std::move(loop);
}

// Every portal call carries the device's details, so nothing is sent before
// each server the items reach is approved; a refusal ends all the items.
asio::awaitable<bool> approvalPhase(std::shared_ptr<RequestTask> t) {
  // Origins are kept unique in first-seen order. For example, items reaching A,B and B,C give
  // [A,B,C], so each server is approved only once.
  std::vector<std::string> origins;
  for (const std::string& objId : t->objIds()) {
    auto item = t->portalItem(objId);
    if (!item) continue;
    auto reached = DetailDestinations(item->type, item->item);
    // One item whose destinations cannot be worked out fails every item of the request, because
    // the objId is empty.
    if (!reached) {
      t->fail("", reached.error(), "Portal address cannot be approved");
      co_return false;
    }
    for (auto& origin : *reached) {
      if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
        origins.push_back(std::move(origin));
      }
    }
  }
  // All origins are approved in one call. askPortalApproval may be empty, and then only the
  // administrator's list decides.
  auto approval = ApprovePortals(std::move(origins), t->env_.askPortalApproval, t->log_);
  const Status approved = co_await std::move(approval);
  if (!approved) {
    t->fail("", approved.error(), "Portal not approved");
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> sessionPhase(std::shared_ptr<RequestTask> t) {
  t->log_.Info("Processing request", {{"type", t->request_->Type}});
  // Every item is set to WAITING_SECRET, and the window is told once, before the first portal
  // call.
  t->setAllStatus(records::ItemStatus::WAITING_SECRET);
  t->update("Request processed by worker", nullptr);

  // Each step continues the bulk with the key of the one before, which is
  // kept here: its item may have been removed meanwhile.
  std::optional<std::string> bulkKey;
  for (const std::string& objId : t->objIds()) {
    auto item = t->portalItem(objId);
    if (!item) continue;  // removed while an earlier item was served
    PortalHeaders headers = t->inventoryHeaders();
    // Example: the first item sends X-BULK-FIRST-TIME; if its reply has bulkCode "k1", the second
    // item sends X-BULK-KEY "k1".
    if (!bulkKey) {
      headers["X-BULK-FIRST-TIME"] = "true";
    } else {
      headers["X-BULK-KEY"] = *bulkKey;
    }
    auto call = sendPortalCall(t->env_.httpClient, "createSession", std::move(headers), std::move(*item));
    auto body = co_await std::move(call);
    if (!body) {
      // Only this item is marked ERROR, but the phase ends. Items not yet served stay
      // WAITING_SECRET, and the task does not wait for messages.
      t->fail(objId, body.error(), "Error during createSession request");
      co_return false;
    }
    t->log_.Info("Session created", {{"objId", objId}});
    auto reply = DecodeSessionReply(*body);
    if (!reply) {
      t->fail(objId, reply.error(), "Error decoding secret from response");
      co_return false;
    }
    // The key is taken before the edit, so the chain goes on even when this item has been removed.
    bulkKey = reply->bulkCode;
    const bool present = t->edit(objId, [&](records::Browser2ClientRequest& r, records::Browser2ClientData& it) {
      it.Secret = reply->secret;
      it.BulkCode = reply->bulkCode;
      it.Status = records::ItemStatus::WAITING_VALIDATION;
      it.IsMaster = reply->isSecretMaster;
      // The master item's secret also becomes the request's secret.
      if (reply->isSecretMaster) r.Secret = reply->secret;
    });
    if (!present) continue;  // removed while its session was made
    // The window is raised after each secret received.
    emitUpdateRequest(t->env_, t->request_, "Secret received (" + objId + ")", &objId);
    if (t->env_.bringAppToForeground) t->env_.bringAppToForeground();
    t->log_.Debug("Secret obtained, no periodic ping started; waiting for stop signals");
  }
  co_return true;
}

asio::awaitable<void> waitLoop(std::shared_ptr<RequestTask> t) {
  // The intake's channel carries the browser's operations to this loop.
  auto chan = t->request_->BrowserCommunicationChan;
  if (!chan) {
    // Requests always come with one from the intake; a bare record only
    // waits for its end.
    const auto ex = co_await asio::this_coro::executor;
    // Nothing else holds this channel, so only the timer, the stop or the application's end can
    // wake the loop.
    chan = std::make_shared<records::BrowserMessageChannel>(ex, 0);
  }
  for (;;) {
    // The variant's index tells which wait finished first (0 timer, 1 message, 2 stop, 3
    // application end); the other waits are cancelled.
    auto which = co_await (t->pingTimer_.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           chan->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           t->request_->StopChan.AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
                           t->env_.appDone.AsyncWait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 2) {
      t->log_.Info("Communication stopped manually");
      co_return;
    }
    if (which.index() == 3) {
      t->log_.Info("Communication terminated");
      co_return;
    }
    if (which.index() == 0) {
      // When the application is already ending, no pings are sent.
      if (t->env_.appDone.IsClosed()) co_return;
      auto pings = pingAll(t);
      co_await std::move(pings);
      // The timer is re-armed after the pings, so each interval counts from the end of the
      // previous round.
      t->pingTimer_.expires_after(t->env_.pingInterval);
      continue;
    }
    auto [ec, msg] = std::get<1>(std::move(which));
    if (ec) {
      // The hand-over was closed: nobody can reach this task any more.
      t->log_.Info("Communication terminated");
      co_return;
    }
    auto handling = handleMessage(t, std::move(msg));
    const Next next = co_await std::move(handling);
    // A handler returning Wait goes back to waiting on all four sources.
    if (next == Next::End) co_return;
  }
}

// Pings each item in turn. A failure marks only that item ERROR and the loop moves on; each
// success is reported per item.
asio::awaitable<void> pingAll(std::shared_ptr<RequestTask> t) {
  t->log_.Debug("Sending periodic ping");
  for (const std::string& objId : t->objIds()) {
    auto item = t->portalItem(objId);
    if (!item) continue;
    auto ping = sendPing(t->env_.httpClient, t->log_, std::move(*item));
    auto st = co_await std::move(ping);
    if (!st) {
      t->fail(objId, st.error(), "Error sending ping");
      continue;
    }
    emitUpdateRequest(t->env_, t->request_, "Ping sent", &objId);
  }
}

// Dispatches on the operation name. Unknown operations are logged and the task keeps waiting.
asio::awaitable<Next> handleMessage(std::shared_ptr<RequestTask> t, records::BrowserCommunicationMessage msg) {
  t->log_.Info("Received operation", {{"op", msg.Operation}});
  if (msg.Operation == "askCredential") {
    auto op = detail::askCredential(t);
    co_return co_await std::move(op);
  }
  if (msg.Operation == "askCredentialP2P") {
    auto op = detail::askCredentialP2P(t);
    co_return co_await std::move(op);
  }
  // openVolume is synchronous, so its Next is returned directly.
  if (msg.Operation == "openVolume") co_return t->openVolume(msg.Data);
  t->log_.Warn("Unknown operation received", {{"operation", msg.Operation}});
  co_return Next::Wait;
}

}  // namespace

void emitUpdateRequest(const RequestTaskEnv& env, const RequestPtr& request,
                       const std::string& message, const std::string* objId) {
  // Without an emit callback or a registry, nothing is sent.
  if (!env.emit || !env.registry) return;
  auto values = env.registry->UpdateEvent(request->UUID, message,
                                          objId ? std::optional<std::string>(*objId) : std::nullopt);
  // UpdateEvent gives nullopt for a removed request, so no event is sent for it.
  if (values) env.emit("update-request", std::move(*values));
}

void handleRemoteResourceError(const RequestTaskEnv& env, const log::Logger& logger,
                               const RequestPtr& request, const std::string& objId,
                               const Error& err, const std::string& message) {
  logger.Error(message, {{"error", err}});
  // Without a registry, nothing is marked.
  const std::size_t marked = env.registry ? env.registry->MarkError(request->UUID, objId) : 0;
  // A removed item is not reported again.
  if (marked == 0 && !objId.empty()) return;
  // With an empty objId, the report goes ahead even when nothing was marked; emitUpdateRequest
  // then sends nothing if the request is gone.
  emitUpdateRequest(env, request, err.Text(), &objId);
}

asio::awaitable<void> RunRequestTask(RequestTaskEnv env, RequestPtr queued) {
  // Without a shared registry, a private one holds only this request; the admission result is
  // ignored.
  if (!env.registry) {
    env.registry = std::make_shared<requests::Registry>();
    (void)env.registry->Register(queued);
  }
  // Without resources, default hooks are built from osManager and quitTunnel.
  if (!env.resources) {
    env.resources = std::make_shared<ItemResources>(
        ItemResourceHooks{env.osManager, env.quitTunnel, nullptr});
  }
  // The request is taken from the registry rather than from `queued`. A request removed after it
  // was queued ends here.
  RequestPtr request = env.registry->Find(queued->UUID);
  if (!request) {
    env.logger.Debug("Request removed before processing", {{"UUID", queued->UUID}});
    co_return;
  }
  log::Logger logger = env.logger.With({{"UUID", request->UUID}});
  // An application that is already ending gets no processing.
  if (env.appDone.IsClosed()) {
    logger.Debug("Request canceled before processing");
    co_return;
  }
  logger.Debug("Processing request");
  const auto ex = co_await asio::this_coro::executor;
  // On the heap: GCC 12 mis-addresses class objects that live in a
  // coroutine frame when one of their own coroutines refers to them.
  auto task = std::make_shared<detail::RequestTask>(std::move(env), request, logger, ex);
  auto run = Run(task);
  co_await std::move(run);
  // Runs once Run has returned, whichever phase ended it.
  task->Finish();
}

}  // namespace caldrix::requests
