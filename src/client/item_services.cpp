/*
 * Builds the item resources with hooks back into this object, and guards the host layer and the
 * port-forward service with their own mutexes.
 */
#include "client/item_services.hpp"

#include "forward/tunnel_service.hpp"
#include "osmanager/os_manager.hpp"
#include "requests/item_resources.hpp"

namespace caldrix::client {

ItemServices::ItemServices()
    : resources_(std::make_shared<requests::ItemResources>(requests::ItemResourceHooks{
          [this] { return OsManager(); },
          [this](const std::string& address) {
            // The tunnel is quit under the forwards lock, so it cannot run while DropForwards
            // resets the service. A missing service is skipped.
            WithForwards([&](forward::TunnelService* s) {
              if (s != nullptr) s->QuitTunnel(address);
            });
          },
          [this] {
            WithForwards([](forward::TunnelService* s) {
              if (s != nullptr) s->QuitAllTunnels();
            });
          }})) {}

ItemServices::~ItemServices() = default;

std::shared_ptr<osmanager::OsManager> ItemServices::OsManager() const {
  std::lock_guard lock(osManagerMu_);
  // A copy of the pointer is returned under the lock, so the caller keeps the manager after the
  // lock is released.
  return osManager_;
}

void ItemServices::SetOsManager(std::shared_ptr<osmanager::OsManager> manager) {
  std::lock_guard lock(osManagerMu_);
  osManager_ = std::move(manager);
}

void ItemServices::DropForwards() {
  std::lock_guard lock(forwardsMu_);
  forwards_.reset();
}

}  // namespace caldrix::client
