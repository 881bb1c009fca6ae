/*
 * Starts and stops the loopback API server and reports its port. The server runs on the API
 * runner's own context and takes its bulk calls through the request queue, which must exist before
 * startApiServer. Its removals and version-check outcomes go to the lifecycle hooks and the window
 * notices.
 */
#include "client/lifecycle_runtime.hpp"
#include "client/window_notices.hpp"

namespace caldrix::client {

bool Lifecycle::startApiServer() {
  // A second call keeps the server that is already there.
  if (rt_->httpServer) return true;
  auto config = api::ServerConfig::FromEnv(logger_, appVersion_, ctx_);
  config.blocking = rt_->blocking;
  // The server is built on the API runner's context, not on the main I/O threads.
  rt_->httpServer = std::make_unique<api::Server>(rt_->apiRunner.Context(),
                                                            std::move(config), *registry_);
  auto& server = *rt_->httpServer;
  server.RemoveRequestFunc = hooks_.removeRequest;
  server.OnVersionCheckFallback = [this](const std::string& version, const Error& err) {
    notices_.OnVersionCheckFallback(version, err);
  };
  server.OnVersionCheckNotCompatible = [this](const std::string& version, const std::string& min,
                                              const std::string& max, const Error& err) {
    notices_.OnVersionCheckNotCompatible(version, min, max, err);
  };
  // A client without its API serves nobody: the page would wait on a port
  // that another program holds.
  if (auto st = server.Run(*rt_->queue); !st) {
    logger_.Error("Cannot listen for the page's calls; the client ends", {{"error", st.error()}});
    return false;
  }
  logger_.Info("HTTP server started, waiting for requests...");
  return true;
}

void Lifecycle::stopApiServer() {
  // Also called when start-up fails, and again at the end.
  if (!rt_ || !rt_->httpServer || rt_->httpServerStopped) return;
  // The flag is set before Shutdown runs, so a later call returns early even when this shutdown
  // fails.
  rt_->httpServerStopped = true;
  if (auto st = rt_->httpServer->Shutdown(std::chrono::seconds(5)); !st) {
    logger_.Warn("Error while shutting down HTTP server", {{"error", st.error()}});
  } else {
    logger_.Info("HTTP server shut down successfully");
  }
}

std::uint16_t Lifecycle::ApiPort() const {
  // Gives 0 before Prepare and before the server has been made.
  return rt_ && rt_->httpServer ? rt_->httpServer->Port() : 0;
}

}  // namespace caldrix::client
