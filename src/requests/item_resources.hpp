#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "records/records.hpp"

namespace caldrix::osmanager {
class OsManager;
}
namespace caldrix::trusted {
class Tunnel;
}

// The one place that stops what an item holds outside the registry: its
// drive, its port forward and its trusted connection. Removal, shutdown
// and every undo of a request task go through Stop or StopAll, so each
// kind of resource is taken down the same way and in the same order.
namespace caldrix::requests {

// How the holder reaches the services that made the resources.
struct ItemResourceHooks {
  // The host layer, once it exists; drives are unmounted through it.
  std::function<std::shared_ptr<osmanager::OsManager>()> host;
  std::function<void(const std::string& address)> quitForward;
  std::function<void()> quitAllForwards;
};

// What one item holds by name: its drive and its forward's local address
// (either may be empty).
struct HeldByItem {
  std::string uuid;
  std::string objId;
  std::string drive;
  std::string forward;
};

// The drive and forward that an item's body names.
HeldByItem HeldBy(const std::string& uuid, const std::string& requestType,
                  const records::Browser2ClientData& item);

class ItemResources {
 public:
  explicit ItemResources(ItemResourceHooks hooks);

  // Keeps a started trusted connection until its item is stopped.
  void HoldTrusted(const std::string& uuid, const std::string& objId,
                   std::shared_ptr<trusted::Tunnel> tunnel);
  // Lets go of `tunnel`, which ended by itself; false when its item was
  // stopped first (the end was the client's own doing).
  bool ReleaseTrusted(const std::string& objId, const trusted::Tunnel* tunnel);
  // The trusted connection held for the item, if any.
  std::shared_ptr<trusted::Tunnel> Trusted(const std::string& uuid, const std::string& objId) const;

  // Unmounts the drive, quits the forward, then closes the trusted
  // connection held for the item (so its watcher stays silent). Blocks
  // while the drive is unmounted. The unmount's outcome when a drive was
  // named and the host layer exists.
  std::optional<Status> Stop(const HeldByItem& held);
  // Every drive, forward and trusted connection, in that order (shutdown).
  void StopAll();

 private:
  // objId -> (UUID, connection): an objId freed by a removal may be
  // claimed again by another request before the old task has undone.
  using TrustedMap = std::map<std::string, std::pair<std::string, std::shared_ptr<trusted::Tunnel>>>;

  std::shared_ptr<trusted::Tunnel> takeTrusted(const std::string& uuid, const std::string& objId);
  // The held entry of exactly this item (its objId under this UUID); mu_ held.
  TrustedMap::const_iterator findTrusted(const std::string& uuid, const std::string& objId) const;

  const ItemResourceHooks hooks_;
  mutable std::mutex mu_;
  TrustedMap trusted_;
};

}  // namespace caldrix::requests
