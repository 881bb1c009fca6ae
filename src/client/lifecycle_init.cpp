/*
 * Runs back-end initialisation at most once through initOnce_. Each outcome is recorded under
 * initMu_ for Outcome to read from other threads, and initDone_ is closed when the step ends.
 * FailInit goes through the same Once, so the first of the two calls decides and the other does
 * nothing.
 */
#include "client/item_services.hpp"
#include "client/lifecycle.hpp"
#include "osmanager/os_manager.hpp"
#include "portal/client_cert.hpp"

namespace caldrix::client {

void Lifecycle::InitBackend() {
  initOnce_.Do([this] {
    // Every way out of initialisation closes initDone, failed or not.
    struct CloseOnExit {
      Done& done;
      ~CloseOnExit() { done.Close(); }
    } closeOnExit{initDone_};

    // The mount daemon presents the same client certificate as the portal client.
    const osmanager::ClientCertFinder findCert =
        [](const std::string& env) -> std::optional<osmanager::ClientCertPaths> {
      auto pair = portal::GetClientCert(env, true);
      if (!pair) return std::nullopt;
      return osmanager::ClientCertPaths{pair->cert, pair->key};
    };
    auto made = osmanager::NewOsManager(envType_, &events_, appName_, findCert);
    // When the host layer cannot be made, the error is kept as fatal and the API stops taking
    // calls. The return then closes initDone_ through closeOnExit.
    if (!made) {
      {
        std::lock_guard lock(initMu_);
        initErr_ = made.error();
      }
      logger_.Error("Error during initialization", {{"error", made.error()}});
      stopApiServer();
      return;
    }
    std::shared_ptr<osmanager::OsManager> host = std::move(made->manager);
    items_.SetOsManager(host);
    {
      std::lock_guard lock(initMu_);
      initNonFatal_ = made->notes;
    }
    (void)host->CleanupRcloneProcesses();
    host->SetErrorCallback(hooks_.mountError);
    for (const Error& note : made->notes) {
      logger_.Warn("Non-fatal error during initialization",
                   {{"type", "init-warning"}, {"error", note}});
    }
  });
}

void Lifecycle::FailInit(const Error& err) {
  // If InitBackend has already run, this does nothing and the earlier outcome stands.
  initOnce_.Do([this, &err] {
    {
      std::lock_guard lock(initMu_);
      initErr_ = err;
    }
    initDone_.Close();
  });
}

InitOutcome Lifecycle::Outcome() const {
  std::lock_guard lock(initMu_);
  // Copies of both fields are taken under the lock, so the caller gets a consistent pair.
  return {initErr_, initNonFatal_};
}

}  // namespace caldrix::client
