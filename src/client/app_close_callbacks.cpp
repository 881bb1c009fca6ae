#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client/app.hpp"
#include "client/app_runtime.hpp"
#include "requests/item_resources.hpp"

namespace caldrix::client {

namespace asio = boost::asio;

void App::emitUpdate(const requests::RequestPtr& request, const std::string& message,
                     const std::optional<std::string>& objId) {
  if (auto values = registry_->UpdateEvent(request->UUID, message, objId)) {
    emit("update-request", std::move(*values));
  }
}

void App::onConnectionCloseCallback(const std::string& uuid, const std::string& objId,
                                    const std::optional<Error>& err) {
  const std::string message = err ? "Connection closed by server: " + err->Text()
                                  : "Connection timeout or closed by server";
  markFailed(uuid, objId, message);
}

void App::markFailed(const std::string& uuid, const std::string& objId,
                     const std::string& message) {
  const requests::RequestPtr request = registry_->Find(uuid);
  if (!request) {
    logger_.Debug("markFailed: request not found", {{"uuid", uuid}});
    return;
  }
  const std::size_t matches = registry_->MarkError(uuid, objId);
  if (objId.empty()) {
    emitUpdate(request, message, std::nullopt);
  } else {
    for (std::size_t i = 0; i < matches; ++i) emitUpdate(request, message, objId);
  }
  notices_.BringToForeground();
}

void App::trackVPNTunnel(const std::string& uuid, const std::string& objId,
                         std::shared_ptr<trusted::Tunnel> tunnel) {
  items_.Resources()->HoldTrusted(uuid, objId, tunnel);
  startWatching(uuid, objId, std::move(tunnel));
}

void App::startWatching(const std::string& uuid, const std::string& objId,
                        std::shared_ptr<trusted::Tunnel> tunnel) {
  asio::co_spawn(rt_->io(), watchVPNTunnel(uuid, objId, std::move(tunnel)), asio::detached);
}

asio::awaitable<void> App::watchVPNTunnel(std::string uuid, std::string objId,
                                          std::shared_ptr<trusted::Tunnel> tunnel) {
  co_await tunnel->DoneSignal().AsyncWait(asio::as_tuple(asio::use_awaitable));
  const auto [reason, closeErr] = tunnel->CloseReason();
  if (reason == trusted::kReasonClientRequest) co_return;
  // A connection its item's stop closed is no longer held.
  if (!items_.Resources()->ReleaseTrusted(objId, tunnel.get())) co_return;
  Error cause = closeErr ? *closeErr
                : reason == "expired" ? Error::New("Trusted connection expired")
                                      : Error::New("Trusted connection closed: " + reason);
  logger_.Info("Trusted connection closed spontaneously",
               {{"uuid", uuid}, {"objId", objId}, {"reason", reason}, {"error", cause}});
  onConnectionCloseCallback(uuid, objId, cause);
}

}  // namespace caldrix::client
