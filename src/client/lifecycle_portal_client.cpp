/*
 * Sets up the portal side of start-up. It logs whether a client certificate pair is present and
 * makes the portal client, which shares the runtime's blocking pool.
 */
#include "client/lifecycle_runtime.hpp"
#include "portal/client_cert.hpp"
#include "portal/portal_client.hpp"

namespace caldrix::client {

void Lifecycle::logClientCertificate() {
  auto configDir = portal::EnsureAppConfigDir();
  // A config dir that cannot be made only gives a warning, and start-up goes on.
  if (!configDir) {
    logger_.Warn("Cannot create user config dir", {{"error", configDir.error()}});
    return;
  }
  // Only reported here: the portal client looks for the pair itself.
  auto pair = portal::GetClientCert(envType_, true);
  if (!pair) {
    logger_.Info(
        "mTLS client certificates not found: copy client.crt and client.key into the config dir "
        "to enable mTLS",
        {{"configDir", *configDir}});
    return;
  }
  logger_.Info("mTLS client certificates found", {{"cert", pair->cert}, {"configDir", *configDir}});
}

bool Lifecycle::startPortalClient() {
  auto client = portal::Client::NewClient(envType_, logger_, appVersion_, {}, rt_->blocking);
  if (!client) {
    logger_.Error("On starting http client", {{"error", client.error()}});
    // Recording the failure closes initDone_ and makes any later InitBackend do nothing.
    FailInit(client.error());
    return false;
  }
  portalClient_ = std::move(*client);
  return true;
}

}  // namespace caldrix::client
