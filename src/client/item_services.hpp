#pragma once

#include <memory>
#include <mutex>

namespace caldrix::forward {
class TunnelService;
}
namespace caldrix::osmanager {
class OsManager;
}
namespace caldrix::requests {
class ItemResources;
}

namespace caldrix::client {

// The services a request's items run on: the host layer (drives), the
// port-forward service, and the item resources that stop what each item
// holds through them. Request tasks reach them from the I/O threads while
// start-up sets them and the App's end drops them.
class ItemServices {
 public:
  ItemServices();
  ~ItemServices();
  ItemServices(const ItemServices&) = delete;
  ItemServices& operator=(const ItemServices&) = delete;

  // The host layer, once initialisation has made it; may stay empty.
  std::shared_ptr<osmanager::OsManager> OsManager() const;
  void SetOsManager(std::shared_ptr<osmanager::OsManager> manager);

  // Runs `f` with the port-forward service (null when there is none) under
  // its lock, and returns what `f` returns.
  template <typename F>
  auto WithForwards(F&& f) {
    std::lock_guard lock(forwardsMu_);
    return f(forwards_.get());
  }
  // Makes the service with `make` (under the lock) unless there is one.
  template <typename Make>
  void EnsureForwards(Make&& make) {
    std::lock_guard lock(forwardsMu_);
    if (!forwards_) forwards_ = make();
  }
  // Drops the service: its listeners post their closing to the I/O context,
  // which must still run.
  void DropForwards();

  const std::shared_ptr<requests::ItemResources>& Resources() const { return resources_; }

 private:
  mutable std::mutex osManagerMu_;
  std::shared_ptr<osmanager::OsManager> osManager_;
  std::mutex forwardsMu_;
  std::shared_ptr<forward::TunnelService> forwards_;
  std::shared_ptr<requests::ItemResources> resources_;
};

}  // namespace caldrix::client
