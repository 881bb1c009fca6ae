/*
 * Starts the cards' live figures. It gathers callbacks that read the registry's items, forward
 * traffic, trusted connections and pending uploads, hands them to a LiveDetails object, and runs
 * it on the lifecycle's pool until the app is done. The results reach the page as "item-details".
 * The page's "details-shown" event switches the refresh on and off, and a trusted link change
 * pokes it for an immediate refresh.
 */
#include "client/app.hpp"
#include "client/live_details.hpp"
#include "forward/tunnel_service.hpp"

namespace caldrix::client {

void App::startLiveDetails(shell::Shell& shell) {
  LiveDetailsSources sources;
  // Captures the registry's shared pointer by value, so the source keeps the registry alive for as
  // long as the source is held.
  sources.items = [registry = registry_] {
    std::vector<requests::HeldByItem> held;
    for (const requests::RequestPtr& request : registry->All()) {
      for (const auto& item : registry->Items(request->UUID)) {
        held.push_back(requests::HeldBy(request->UUID, request->Type, item));
      }
    }
    return held;
  };
  sources.forward = [this](const std::string& address) {
    return items_.WithForwards([&](forward::TunnelService* s) -> std::optional<forward::TrafficSnapshot> {
      // With no forward service yet, there is no traffic figure rather than an error.
      return s ? s->Traffic(address) : std::nullopt;
    });
  };
  sources.trusted = [resources = items_.Resources()](const std::string& uuid, const std::string& objId) {
    return resources->Trusted(uuid, objId);
  };
  sources.uploads = [this](const std::string& drive) -> std::optional<rclonerc::UploadStats> {
    const auto host = items_.OsManager();
    // Before the host layer is set, uploads are reported as absent.
    return host ? host->PendingUploads(drive) : std::nullopt;
  };
  liveDetails_ = std::make_shared<LiveDetails>(std::move(sources));
  // The page tells when it can be seen (a hidden or minimised window says no).
  shell.On("details-shown", [details = liveDetails_](const nlohmann::json& values) {
    // Shown only when the first value is boolean true; anything else, including an empty array,
    // hides it.
    details->SetShown(values.is_array() && !values.empty() && values[0] == true);
  });
  // After Prepare: the pool exists from there on.
  lifecycle_.Spawn(RunLiveDetails(liveDetails_, *lifecycle_.Pool(), lifecycle_.AppDone(),
                                  [this](nlohmann::json values) { emit("item-details", std::move(values)); },
                                  options_.liveDetailsPeriod),
                   nullptr);
}

void App::onTrustedLink(const std::string& uuid, const std::string& objId,
                        const trusted::LinkStatus& link) {
  logger_.Info(link.reconnecting ? "Trusted connection reconnecting" : "Trusted connection back",
               {{"uuid", uuid}, {"objId", objId}, {"reconnects", static_cast<std::int64_t>(link.reconnects)}});
  // Before startup has made LiveDetails, only the log line is written.
  if (liveDetails_) liveDetails_->Poke();
}

}  // namespace caldrix::client
