/*
 * Gates routed calls on the x-csa-version header and answers CORS preflights. A caller's version
 * is looked up against the compatibility service on the blocking pool and the answer cached, and
 * concurrent calls carrying the same uncached version wait on one shared lookup. The handler runs
 * when the app's version lies in the range returned for the caller's version, and also when the
 * lookup fails. Otherwise the call gets a 426 naming that range.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/server_core.hpp"
#include "api/version.hpp"

namespace caldrix::api {
asio::awaitable<void> ServerCore::checkVersionAndOs(const Handler& handler, const ApiRequest& req,
                                                    ApiResponse& res, const log::Logger& log) {
  // Set first, so every gated reply, refusals included, carries the CORS headers.
  setCORSHeaders(res);
  // A preflight never reaches the version check or the handler.
  if (req.method == "OPTIONS") {
    // Browsers that guard private networks ask before a public page may
    // call a loopback service; the portal's page is such a page.
    if (req.Header("access-control-request-private-network") == "true") {
      res.Set("Access-Control-Allow-Private-Network", "true");
    }
    res.status = 204;
    res.body.clear();
    co_return;
  }

  const std::string version = req.Header("x-csa-version").value_or("");
  if (version.empty()) {
    respondWithError(res, log, "Missing x-csa-version header", std::nullopt, 400);
    if (callbacks_.OnVersionCheckNotCompatible) {
      callbacks_.OnVersionCheckNotCompatible("", "", "",
                                             Error::New("missing x-csa-version header"));
    }
    co_return;
  }

  if (version.size() > kMaxVersionLength) {
    // An overlong version is refused without a callback and never reaches the cache or the
    // lookups.
    respondWithError(res, log, "Invalid x-csa-version header", std::nullopt, 400);
    co_return;
  }

  const CompatibilityCheck check = co_await checkVersionCompatibility(version);
  if (check.error) {
    log.Warn("Version check failed, using fallback",
             {{"csaVersion", version}, {"error", *check.error}});
    if (callbacks_.OnVersionCheckFallback) callbacks_.OnVersionCheckFallback(version, *check.error);
    // A failed lookup lets the call through, and this includes the refusal given while 16 lookups
    // are in flight. Failures are never cached, so the next call with that version tries again.
    co_await handler(req, res, log);
    co_return;
  }
  if (check.compatible) {
    co_await handler(req, res, log);
    co_return;
  }

  log.Warn("Version not compatible", {{"csaVersion", version},
                                      {"appVersion", config_.appVersion},
                                      {"maxCompatible", check.max}});
  respondJson(res, 426,
              {{"error", "Version not compatible"},
               {"message", "Please download version " + check.max + " for compatibility"},
               {"minCompatibleVersion", check.min},
               {"maxCompatibleVersion", check.max}});
  if (callbacks_.OnVersionCheckNotCompatible) {
    callbacks_.OnVersionCheckNotCompatible(version, check.min, check.max,
                                           Error::New("version not compatible"));
  }
}

asio::awaitable<CompatibilityCheck> ServerCore::checkVersionCompatibility(
    const std::string& version) {
  if (auto cached = versionCache_.Load(version)) {
    config_.logger.Debug("Using cached version compatibility result", {{"csaVersion", version}});
    co_return CompatibilityCheck{cached->Compatible, cached->MinVersion, cached->MaxVersion, {}};
  }
  // Calls that carry the same new version share one lookup; a flood of
  // distinct versions is refused a lookup instead of queueing behind each other.
  std::shared_ptr<VersionLookup> flight;
  bool leader = false;
  {
    std::lock_guard lock(lookupsMu_);
    if (auto it = lookups_.find(version); it != lookups_.end()) {
      flight = it->second;
    } else if (lookups_.size() >= kMaxVersionLookups) {
      co_return CompatibilityCheck{false, "", "", Error::New("too many version lookups in progress")};
    } else {
      flight = std::make_shared<VersionLookup>();
      lookups_.emplace(version, flight);
      leader = true;
    }
  }
  if (leader) {
    // libcurl blocks: the lookup runs on the blocking pool and the result
    // comes back to this task's executor.
    auto lookup = blocking_->Run(BlockingKind::kLookup, [settings = config_.compat, version] {
      return FetchCompatibility(settings, version);
    });
    Result<CompatibilityResponse> reply = co_await std::move(lookup);
    CompatibilityCheck check;
    if (!reply) {
      check = CompatibilityCheck{false, "", "", reply.error()};
    } else {
      // Compatibility means the app's own version lies within the min..max the service gave for
      // the caller's version; for example, app 5.1.0 against 5.0.0..5.2.0 passes.
      check = CompatibilityCheck{isVersionInRange(config_.appVersion, reply->Min, reply->Max),
                                 reply->Min, reply->Max, {}};
      // Once 256 versions are cached, new results are still used but are not stored.
      if (versionCache_.Size() < kMaxCachedVersions) {
        versionCache_.Store(version, {check.compatible, check.min, check.max,
                                      std::chrono::system_clock::now()});
      }
    }
    {
      std::lock_guard lock(lookupsMu_);
      // check is set before Close, under the lock the waiters read it with. The entry is erased
      // first, so a call arriving after the close looks in the cache again instead of joining a
      // finished lookup.
      flight->check = check;
      lookups_.erase(version);
    }
    flight->done.Close();
    co_return check;
  }
  config_.logger.Debug("Waiting for the version lookup in progress", {{"csaVersion", version}});
  auto waited = co_await flight->done.AsyncWait(asio::as_tuple(asio::use_awaitable));
  (void)waited;
  std::lock_guard lock(lookupsMu_);
  // A waiter gets the leader's result, an error included, without a lookup of its own.
  co_return flight->check;
}

}  // namespace caldrix::api
