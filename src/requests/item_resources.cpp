/*
 * Tracks and tears down what a request item holds outside the registry: a mounted drive, a port
 * forward and a trusted tunnel. HeldBy reads the drive path and forward socket from an item's
 * body. Stop then unmounts through the host hook, quits the forward and closes the tunnel it takes
 * out of the map, and StopAll does the same for everything held. Tunnels live in trusted_, keyed
 * by objId together with their owning UUID and guarded by mu_, and they are closed only after the
 * lock is let go.
 */
#include "requests/item_resources.hpp"

#include <vector>

#include "osmanager/os_manager.hpp"
#include "trusted/manager.hpp"

namespace caldrix::requests {

HeldByItem HeldBy(const std::string& uuid, const std::string& requestType,
                  const records::Browser2ClientData& item) {
  // Starts with the UUID only, so a request type other than P2P or WDC, or a body of the wrong
  // kind, leaves objId, drive and forward empty.
  HeldByItem held{uuid, "", "", ""};
  if (requestType == records::Browser2ClientP2PBody::kType) {
    if (const auto* body = item.GetP2PBody()) {
      held.objId = body->ObjId;
      held.forward = body->Socket;
    }
  } else if (requestType == records::Browser2ClientWDCBody::kType) {
    if (const auto* body = item.GetWDCBody()) {
      held.objId = body->ObjId;
      held.drive = body->DrivePath;
      held.forward = body->Socket;
    }
  }
  return held;
}

ItemResources::ItemResources(ItemResourceHooks hooks) : hooks_(std::move(hooks)) {}

void ItemResources::HoldTrusted(const std::string& uuid, const std::string& objId,
                                std::shared_ptr<trusted::Tunnel> tunnel) {
  std::lock_guard lock(mu_);
  // A second hold for the same objId replaces the entry and drops this map's reference to the
  // earlier tunnel without closing it.
  trusted_[objId] = {uuid, std::move(tunnel)};
}

bool ItemResources::ReleaseTrusted(const std::string& objId, const trusted::Tunnel* tunnel) {
  std::lock_guard lock(mu_);
  const auto it = trusted_.find(objId);
  // Matches by pointer rather than by UUID: if Stop already took the entry, or a newer tunnel now
  // sits under this objId, nothing is erased and false is returned.
  if (it == trusted_.end() || it->second.second.get() != tunnel) return false;
  trusted_.erase(it);
  return true;
}

ItemResources::TrustedMap::const_iterator ItemResources::findTrusted(const std::string& uuid,
                                                                    const std::string& objId) const {
  const auto it = trusted_.find(objId);
  // An entry held under the same objId by another UUID counts as absent, so a stale task cannot
  // see or take another request's tunnel.
  return it != trusted_.end() && it->second.first == uuid ? it : trusted_.end();
}

std::shared_ptr<trusted::Tunnel> ItemResources::Trusted(const std::string& uuid,
                                                        const std::string& objId) const {
  std::lock_guard lock(mu_);
  const auto it = findTrusted(uuid, objId);
  return it == trusted_.end() ? nullptr : it->second.second;
}

std::shared_ptr<trusted::Tunnel> ItemResources::takeTrusted(const std::string& uuid,
                                                            const std::string& objId) {
  std::lock_guard lock(mu_);
  const auto it = findTrusted(uuid, objId);
  if (it == trusted_.end()) return nullptr;
  // The pointer is moved out before the erase, so the caller gets the map's reference and closes
  // it outside the lock.
  auto tunnel = std::move(it->second.second);
  trusted_.erase(it);
  return tunnel;
}

std::optional<Status> ItemResources::Stop(const HeldByItem& held) {
  std::optional<Status> unmounted;
  // Any hook may be empty; unmounted stays nullopt when no drive is named, no host hook is set or
  // the hook returns null.
  if (!held.drive.empty() && hooks_.host) {
    if (auto host = hooks_.host()) unmounted = host->UnmountWebDavVolume(held.drive);
  }
  if (!held.forward.empty() && hooks_.quitForward) hooks_.quitForward(held.forward);
  // The entry is gone before Close runs, so a ReleaseTrusted triggered by this close finds nothing
  // and returns false.
  if (auto tunnel = takeTrusted(held.uuid, held.objId)) tunnel->Close();
  return unmounted;
}

void ItemResources::StopAll() {
  if (hooks_.host) {
    if (auto host = hooks_.host()) host->UnmountAllWebDavVolume();
  }
  if (hooks_.quitAllForwards) hooks_.quitAllForwards();
  std::vector<std::shared_ptr<trusted::Tunnel>> tunnels;
  {
    std::lock_guard lock(mu_);
    // Every tunnel is moved out under the lock and closed after it, so Close never runs while mu_
    // is held.
    for (auto& [objId, held] : trusted_) tunnels.push_back(std::move(held.second));
    trusted_.clear();
  }
  for (const auto& tunnel : tunnels) tunnel->Close();
}

}  // namespace caldrix::requests
