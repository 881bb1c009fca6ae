/*
 * Handles a request whose connection closed on its own. It builds a message, marks the matching
 * items ERROR in the registry, sends the page "update-request" events and raises the window.
 */
#include "client/app.hpp"

namespace caldrix::client {

void App::emitUpdate(const requests::RequestPtr& request, const std::string& message,
                     const std::optional<std::string>& objId) {
  // No event is sent when the registry returns none for the request.
  if (auto values = registry_->UpdateEvent(request->UUID, message, objId)) {
    emit("update-request", std::move(*values));
  }
}

void App::onConnectionCloseCallback(const std::string& uuid, const std::string& objId,
                                    const std::optional<Error>& err) {
  // The error's text is appended when there is one; otherwise a generic timeout message is used.
  const std::string message = err ? "Connection closed by server: " + err->Text()
                                  : "Connection timeout or closed by server";
  markFailed(uuid, objId, message);
}

void App::markFailed(const std::string& uuid, const std::string& objId,
                     const std::string& message) {
  const requests::RequestPtr request = registry_->Find(uuid);
  // An unknown request is logged at debug level only, and the window is not raised.
  if (!request) {
    logger_.Debug("markFailed: request not found", {{"uuid", uuid}});
    return;
  }
  const std::size_t matches = registry_->MarkError(uuid, objId);
  if (objId.empty()) {
    // An empty objId means all items, and a single update covers them.
    emitUpdate(request, message, std::nullopt);
  } else {
    // Sends one update for each item matched by objId; with zero matches nothing is sent, but the
    // window is still raised.
    for (std::size_t i = 0; i < matches; ++i) emitUpdate(request, message, objId);
  }
  notices_.BringToForeground();
}

}  // namespace caldrix::client
