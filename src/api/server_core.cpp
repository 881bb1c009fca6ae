/*
 * Builds the route table once, at construction, and dispatches each call by exact path match. An
 * unknown path gets a bare 404; a known one runs its handler through the version and OS gate, with
 * a logger tagged with the path.
 */
#include "api/server_core.hpp"

namespace caldrix::api {

ServerCore::ServerCore(ServerConfig config, requests::Registry& registry, ServerCallbacks callbacks,
                       records::RequestQueue& queue, asio::any_io_executor io)
    : config_(std::move(config)),
      io_(std::move(io)),
      registry_(registry),
      callbacks_(std::move(callbacks)),
      blocking_(BlockingPool::OrOwn(config_.blocking)) {
  registerRoutes(queue);
}

ServerCore::~ServerCore() = default;

void ServerCore::registerRoutes(records::RequestQueue& queue) {
  // Each entry forwards to a member coroutine, so no coroutine frame ever
  // refers to a lambda's captures.
  const auto member = [this](auto fn) -> Handler {
    return [this, fn](const ApiRequest& req, ApiResponse& res, const log::Logger& log) {
      return (this->*fn)(req, res, log);
    };
  };
  // The bulk routes are built with the queue; both b2cCommunication paths share one handler.
  routes_["/p2p"] = makeBulkHandler("p2p", queue);
  routes_["/p2p/b2cCommunication"] = member(&ServerCore::handleBrowser2ClientCommunication);
  routes_["/p2p/status"] = member(&ServerCore::handleCheckP2PStatus);
  routes_["/p2p/disconnect"] = member(&ServerCore::handleP2PDisconnect);
  routes_["/wdc"] = makeBulkHandler("wdc", queue);
  routes_["/wdc/b2cCommunication"] = member(&ServerCore::handleBrowser2ClientCommunication);
  routes_["/wdc/status"] = member(&ServerCore::handleCheckDriveStatus);
  routes_["/wdc/unmount"] = member(&ServerCore::handleDriveUnmount);
}

asio::awaitable<void> ServerCore::Dispatch(const ApiRequest& req, ApiResponse& res) {
  // Exact match only: "/p2p/" finds no route and gets the 404.
  const auto route = routes_.find(req.path);
  if (route == routes_.end()) {
    // The server's own not-found reply: no CORS headers, no gate.
    respondPlain(res, 404, "404 page not found");
    co_return;
  }
  const log::Logger log = config_.logger.With({{"path", req.path}});
  co_await checkVersionAndOs(route->second, req, res, log);
}

}  // namespace caldrix::api
