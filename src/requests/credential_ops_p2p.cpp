#include "requests/credential_ops_shared.hpp"
#include "requests/credential_values.hpp"
#include "requests/portal_calls.hpp"
#include "requests/request_task_state.hpp"
#include "p2p/wg_key.hpp"
#include "vpn/manager.hpp"

// "askCredentialP2P": the request's p2p items opened as local port forwards
// ("localproxy") or trusted connections ("nat").
namespace caldrix::client::detail {

namespace asio = boost::asio;

namespace {

std::optional<common::Browser2ClientP2PBody> p2pBody(const RequestPtr& request, std::size_t i) {
  std::lock_guard lock(request->mu);
  const auto* body = request->Data[i].GetP2PBody();
  if (body == nullptr) return std::nullopt;
  return *body;
}

template <class F>
void editP2PBody(const RequestPtr& request, std::size_t i, F edit) {
  std::lock_guard lock(request->mu);
  if (auto* body = request->Data[i].GetP2PBody()) edit(*body);
}

void markSuccess(const RequestPtr& request, std::size_t i) {
  std::lock_guard lock(request->mu);
  request->Data[i].Status = common::ItemStatus::SUCCESS;
}

// A trusted connection for item i; false when the task must end.
asio::awaitable<bool> startTrustedConnection(std::shared_ptr<RequestTask> t, std::size_t i,
                                             std::string objId,
                                             common::P2PCredentialStructure credential,
                                             std::string downstream) {
  auto serverKey = p2p::WGKeyBase64ToHex(credential.WgServerPublicKey);
  if (!serverKey) {
    t->fail(objId, serverKey.error(), "WG server key invalid");
    co_return false;
  }
  auto clientKey = p2p::WGKeyBase64ToHex(credential.WgClientPrivateKey);
  if (!clientKey) {
    t->fail(objId, clientKey.error(), "WG client key invalid");
    co_return false;
  }

  const SessionLifetime lifetime = trustedConnectionLifetime(credential.WgSessionTTLSec);
  if (lifetime.clamped) {
    t->log_.Warn("server-declared WG session TTL exceeds client cap; clamping",
                 {{"declared", std::chrono::seconds(credential.WgSessionTTLSec)},
                  {"cap", kMaxSessionLifetime},
                  {"objId", objId}});
  }

  vpn::VPNSession session;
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

  Result<std::shared_ptr<vpn::Tunnel>> tunnel = Fail("trusted connections not initialized");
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
  if (t->env_.trackVPNTunnel) t->env_.trackVPNTunnel(t->request_->UUID, objId, *tunnel);

  editP2PBody(t->request_, i, [&](auto& body) {
    body.AllowedIPs = credential.WgAllowedIPs;
    body.Socket = addressOfAssignedIP(credential.UpstreamAddress);
    body.ExpiresAt = formatRFC3339Local(session.ExpiresAt);
    body.SessionTTLSec = lifetime.value.count();
  });
  markSuccess(t->request_, i);
  t->update("Trusted connection active", &objId);
  co_return true;
}

// A port forward for item i; false when the task must end.
bool startLocalProxy(const std::shared_ptr<RequestTask>& t, std::size_t i, const std::string& objId,
                     const common::P2PCredentialStructure& credential, const std::string& downstream) {
  auto socket = startCredentialTunnel(t->env_, t->request_->UUID, objId, credential, downstream);
  editP2PBody(t->request_, i, [&](auto& body) { body.Socket = socket ? *socket : ""; });
  if (!socket) {
    t->fail(objId, socket.error(), "Error while opening P2P");
    return false;
  }
  t->log_.Info("Localproxy tunnel started", {{"objId", objId}, {"socket", *socket}});
  markSuccess(t->request_, i);
  t->update("Connected to P2P Endpoint", &objId);
  return true;
}

}  // namespace

asio::awaitable<Next> askCredentialP2P(std::shared_ptr<RequestTask> t) {
  const RequestPtr& request = t->request_;
  const std::size_t n = t->itemCount();
  t->log_.Debug("askCredentialP2P received", {{"dataItems", n}});
  if (n == 0) co_return Next::Wait;

  auto call = sendRemoteResourceRequestToServer(t->env_.httpClient, 0, "askCredential",
                                                t->inventoryHeaders(), request);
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
  if (creds->empty()) {
    t->fail("", Error::New("empty credentials array"), "Empty P2P credentials");
    co_return Next::End;
  }
  t->log_.Debug("P2P credentials decoded", {{"count", creds->size()}});

  t->setAllStatus(common::ItemStatus::CONNECTING);
  t->update("Connecting to Endpoint...", nullptr);

  for (std::size_t i = 0; i < n; ++i) {
    const auto body = p2pBody(request, i);
    if (!body) {
      t->fail("", Error::New("invalid body type for P2P"), "Invalid body type for P2P");
      co_return Next::End;
    }
    const std::string& objId = body->ObjId;
    const auto& credential = pickCredential(*creds, i);
    const std::string downstream = downstreamAddress(credential.Url, credential.Port);
    t->log_.Debug("Processing P2P data item", {{"index", i},
                                               {"objId", objId},
                                               {"mode", credential.P2PMode},
                                               {"downstreamAddress", downstream},
                                               {"upstreamAddress", credential.UpstreamAddress},
                                               {"upstreamPort", credential.UpstreamPort}});
    auto checking = checkDownstreamAddress(downstream);
    const Status valid = co_await std::move(checking);
    if (!valid) {
      t->fail(objId, valid.error(), "Invalid downstream address format");
      co_return Next::End;
    }
    editP2PBody(request, i, [&](auto& b) { b.P2PMode = credential.P2PMode; });

    if (credential.P2PMode == "nat") {
      auto starting = startTrustedConnection(t, i, objId, credential, downstream);
      const bool started = co_await std::move(starting);
      if (!started) co_return Next::End;
    } else if (credential.P2PMode == "localproxy") {
      if (!startLocalProxy(t, i, objId, credential, downstream)) co_return Next::End;
    } else {
      t->log_.Warn("Unknown P2PMode, nothing done for this item",
                   {{"objId", objId}, {"mode", credential.P2PMode}});
    }
  }
  t->log_.Debug("askCredentialP2P completed");
  co_return Next::Wait;
}

}  // namespace caldrix::client::detail
