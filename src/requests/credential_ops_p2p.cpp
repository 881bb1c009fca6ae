/*
 * Opens a request's p2p items. One portal call, made with the first item, returns a list of P2P
 * credentials. Each item takes the credential at its own index, and that credential's P2PMode
 * decides how the item opens. "nat" gives a WG-keyed trusted connection on the blocking pool, and
 * "localproxy" gives a local port forward. Every write to an item goes through edit, which reports
 * false once the item has been removed; anything opened for a removed item is stopped again.
 * Failures call t->fail and end the task. Items of an unknown mode are logged and skipped.
 */
#include "requests/credential_ops_shared.hpp"
#include "requests/credential_values.hpp"
#include "requests/item_resources.hpp"
#include "requests/portal_calls.hpp"
#include "requests/request_task_state.hpp"
#include "trusted/wg_key.hpp"
#include "trusted/manager.hpp"

// "askCredentialP2P": the request's p2p items opened as local port forwards
// ("localproxy") or trusted connections ("nat").
namespace caldrix::requests::detail {

namespace asio = boost::asio;

namespace {

// Changes the item's p2p body; false once the item has been removed.
template <class F>
bool editP2PBody(RequestTask& t, const std::string& objId, F edit) {
  // An item whose body is not a p2p body is left unchanged, but the call still returns edit's
  // presence result.
  return t.edit(objId, [&](auto&, records::Browser2ClientData& item) {
    if (auto* body = item.GetP2PBody()) edit(*body, item);
  });
}

// A trusted connection for the item; false when the task must end.
asio::awaitable<bool> startTrustedConnection(std::shared_ptr<RequestTask> t,
                                             std::string objId,
                                             records::P2PCredentialStructure credential,
                                             std::string downstream) {
  // Both keys are converted before anything starts, so a bad key ends the task with nothing
  // opened.
  auto serverKey = trusted::WGKeyBase64ToHex(credential.WgServerPublicKey);
  if (!serverKey) {
    t->fail(objId, serverKey.error(), "WG server key invalid");
    co_return false;
  }
  auto clientKey = trusted::WGKeyBase64ToHex(credential.WgClientPrivateKey);
  if (!clientKey) {
    t->fail(objId, clientKey.error(), "WG client key invalid");
    co_return false;
  }

  // A declared TTL of 0 gives 8 hours. A declared 100000 s gives 86400 s with clamped set, which
  // causes the warning below.
  const SessionLifetime lifetime = trustedConnectionLifetime(credential.WgSessionTTLSec);
  if (lifetime.clamped) {
    t->log_.Warn("server-declared WG session TTL exceeds client cap; clamping",
                 {{"declared", std::chrono::seconds(credential.WgSessionTTLSec)},
                  {"cap", kMaxSessionLifetime},
                  {"objId", objId}});
  }

  trusted::VPNSession session;
  session.SessionKey = credential.P2PKey;
  session.ServerAddr = downstream;
  session.AssignedIP = credential.UpstreamAddress;
  session.AllowedIPs = credential.WgAllowedIPs;
  session.ClientPrivateKey = std::move(*clientKey);
  session.ServerPublicKey = std::move(*serverKey);
  session.ExpiresAt = std::chrono::system_clock::now() + lifetime.value;
  t->log_.Debug("Starting trusted connection", {{"objId", objId},
                                                {"serverAddr", session.ServerAddr},
                                                {"assignedIP", session.AssignedIP},
                                                {"allowedIPs", session.AllowedIPs}});

  // The default error makes a missing tunnel starter fail the same way a failed start does.
  Result<std::shared_ptr<trusted::Tunnel>> tunnel = Fail("trusted connections not initialized");
  if (t->env_.startVPNTunnel) {
    auto starting = offload(t->env_.blockingPool,
                            [&] { return t->env_.startVPNTunnel(objId, session); });
    tunnel = co_await std::move(starting);
  }
  if (!tunnel) {
    t->fail(objId, tunnel.error(), "Error while starting trusted connection");
    co_return false;
  }
  t->log_.Info("Trusted connection started", {{"objId", objId}});
  // Held first, so that a removal from here on finds and closes it.
  t->env_.resources->HoldTrusted(t->uuid(), objId, *tunnel);
  // The watcher is optional: without it the connection is only held, not watched.
  if (t->env_.watchVPNTunnel) t->env_.watchVPNTunnel(t->uuid(), objId, *tunnel);

  const bool present = editP2PBody(*t, objId, [&](auto& body, auto& item) {
    body.AllowedIPs = credential.WgAllowedIPs;
    body.Socket = addressOfAssignedIP(credential.UpstreamAddress);
    body.ExpiresAt = formatRFC3339Local(session.ExpiresAt);
    body.SessionTTLSec = lifetime.value.count();
    item.Status = records::ItemStatus::SUCCESS;
  });
  // A removed item closes its connection and returns true, so the loop goes on with the other
  // items instead of ending the task.
  if (!present) {
    t->log_.Info("Item removed while its trusted connection started; closing it", {{"objId", objId}});
    (void)t->env_.resources->Stop({t->uuid(), objId, "", ""});
    co_return true;
  }
  t->update("Trusted connection active", &objId);
  co_return true;
}

// A port forward for the item; false when the task must end. Started on the
// blocking pool: the first one reads the trust store.
asio::awaitable<bool> startLocalProxy(std::shared_ptr<RequestTask> t, const std::string& objId,
                                      const records::P2PCredentialStructure& credential,
                                      const std::string& downstream) {
  // The captured references refer to the caller's vectors, which stay alive while the caller
  // awaits this coroutine.
  auto starting = offload(t->env_.blockingPool, [&] {
    return startCredentialTunnel(t->env_, t->uuid(), objId, credential, downstream);
  });
  auto socket = co_await std::move(starting);
  // The address and the state are written in one step with the check that
  // the item is still there; a removed item's forward is closed again.
  const bool present = editP2PBody(*t, objId, [&](auto& body, auto& item) {
    // On failure, Socket is cleared and the status is not touched.
    body.Socket = socket ? *socket : "";
    if (socket) item.Status = records::ItemStatus::SUCCESS;
  });
  // The removal check comes before the error check. A forward that failed for an item already
  // removed returns true and does not fail the task.
  if (!present) {
    (void)t->env_.resources->Stop({t->uuid(), objId, "", socket ? *socket : ""});
    t->log_.Info("Item removed while its forward opened; closed it", {{"objId", objId}});
    co_return true;
  }
  if (!socket) {
    t->fail(objId, socket.error(), "Error while opening P2P");
    co_return false;
  }
  t->log_.Info("Localproxy tunnel started", {{"objId", objId}, {"socket", *socket}});
  t->update("Connected to P2P Endpoint", &objId);
  co_return true;
}

}  // namespace

asio::awaitable<Next> askCredentialP2P(std::shared_ptr<RequestTask> t) {
  const std::vector<std::string> objIds = t->objIds();
  t->log_.Debug("askCredentialP2P received", {{"dataItems", objIds.size()}});
  // With no items, or no first item, no portal call is made and the task keeps waiting.
  if (objIds.empty()) co_return Next::Wait;
  auto first = t->portalItem(objIds.front());
  if (!first) co_return Next::Wait;

  auto call = sendPortalCall(t->env_.httpClient, "askCredential", t->inventoryHeaders(), std::move(*first));
  auto reply = co_await std::move(call);
  if (!reply) {
    t->fail("", reply.error(), "Error requesting P2P credentials");
    co_return Next::End;
  }
  auto creds = decodeP2PCredentials(*reply);
  if (!creds) {
    t->fail("", creds.error(), "Error decoding P2P credentials array");
    co_return Next::End;
  }
  // An empty list also covers a JSON null reply, which decodes to no credentials.
  if (creds->empty()) {
    t->fail("", Error::New("empty credentials array"), "Empty P2P credentials");
    co_return Next::End;
  }
  t->log_.Debug("P2P credentials decoded", {{"count", creds->size()}});

  // Every item is set to CONNECTING only after the credentials decode, so a bad reply leaves the
  // old states in place.
  t->setAllStatus(records::ItemStatus::CONNECTING);
  t->update("Connecting to Endpoint...", nullptr);

  for (std::size_t i = 0; i < objIds.size(); ++i) {
    const std::string& objId = objIds[i];
    const auto item = t->env_.registry->Item(t->uuid(), objId);
    // A removed item is skipped. A wrong body type fails the whole request, because the objId
    // passed is empty.
    if (!item) continue;  // removed before its turn
    if (item->GetP2PBody() == nullptr) {
      t->fail("", Error::New("invalid body type for P2P"), "Invalid body type for P2P");
      co_return Next::End;
    }
    // With fewer credentials than items, the extra items reuse entry 0.
    const auto& credential = pickCredential(*creds, i);
    const std::string downstream = downstreamAddress(credential.Url, credential.Port);
    t->log_.Debug("Processing P2P data item", {{"index", i},
                                               {"objId", objId},
                                               {"mode", credential.P2PMode},
                                               {"downstreamAddress", downstream},
                                               {"upstreamAddress", credential.UpstreamAddress},
                                               {"upstreamPort", credential.UpstreamPort}});
    // The endpoint must resolve before the mode is recorded or anything is opened.
    auto checking = checkDownstreamAddress(downstream);
    const Status valid = co_await std::move(checking);
    if (!valid) {
      t->fail(objId, valid.error(), "Invalid downstream address format");
      co_return Next::End;
    }
    // The mode is stored before the start. A false return means the item was removed, so it is
    // skipped.
    if (!editP2PBody(*t, objId, [&](auto& b, auto&) { b.P2PMode = credential.P2PMode; })) continue;

    if (credential.P2PMode == "nat") {
      auto starting = startTrustedConnection(t, objId, credential, downstream);
      const bool started = co_await std::move(starting);
      if (!started) co_return Next::End;
    } else if (credential.P2PMode == "localproxy") {
      auto proxy = startLocalProxy(t, objId, credential, downstream);
      if (!co_await std::move(proxy)) co_return Next::End;
    } else {
      t->log_.Warn("Unknown P2PMode, nothing done for this item",
                   {{"objId", objId}, {"mode", credential.P2PMode}});
    }
  }
  t->log_.Debug("askCredentialP2P completed");
  co_return Next::Wait;
}

}  // namespace caldrix::requests::detail
