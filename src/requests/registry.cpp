/*
 * Holds the live requests by UUID, which request owns each objId, and the drive letters reserved
 * for items. mu_ guards requests_ and owners_, and each request's own mu guards its Data; wherever
 * both are taken, mu_ comes first. Register drops items whose objId is already owned and then
 * admits the rest, while Remove, Edit, Read and the other lookups find an item by the objId its
 * body names. Drive letters have their own reservedMu_ and lettersMu_, and Remove releases an
 * item's letters only after mu_ is let go.
 */
#include "requests/registry.hpp"

#include <algorithm>
#include <set>

namespace caldrix::requests {

std::string BodyObjId(const std::string& requestType, const records::Browser2ClientData& item) {
  if (requestType == records::Browser2ClientP2PBody::kType) {
    // A wrong body kind or an unknown type yields "", meaning the item names no objId.
    if (const auto* b = item.GetP2PBody()) return b->ObjId;
  } else if (requestType == records::Browser2ClientWDCBody::kType) {
    if (const auto* b = item.GetWDCBody()) return b->ObjId;
  }
  return "";
}

Registry::Registry(std::size_t maxRequests) : maxRequests_(maxRequests) {}

RequestPtr Registry::findLocked(const std::string& uuid) const {
  const auto it = requests_.find(uuid);
  return it == requests_.end() ? nullptr : it->second;
}

Admission Registry::Register(const RequestPtr& request) {
  Admission out;
  // A null request returns the default Admission untouched.
  if (!request) return out;
  std::lock_guard lock(mu_);
  std::lock_guard itemsLock(request->mu);
  std::vector<records::Browser2ClientData> kept;
  for (auto& item : request->Data) {
    const std::string objId = BodyObjId(request->Type, item);
    // Items without an objId are always kept and never owned; taken objIds are listed and dropped
    // from the request's Data, even when the request is refused afterwards.
    if (!objId.empty() && owners_.contains(objId)) {
      out.taken.push_back(objId);
      continue;
    }
    kept.push_back(std::move(item));
  }
  request->Data = std::move(kept);
  // When every item was taken, full stays unset, so callers tell "all taken" from "no room" by the
  // taken list.
  if (request->Data.empty()) return out;
  // A UUID that is already registered is reported as full as well, with Data already filtered.
  if (requests_.size() >= maxRequests_ || requests_.contains(request->UUID)) {
    out.full = true;
    return out;
  }
  for (const auto& item : request->Data) {
    // Two items naming the same objId in one request map that objId to the same UUID.
    if (auto objId = BodyObjId(request->Type, item); !objId.empty()) owners_[objId] = request->UUID;
  }
  requests_[request->UUID] = request;
  out.accepted = true;
  return out;
}

RequestPtr Registry::Find(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  return findLocked(uuid);
}

std::optional<std::string> Registry::Owner(const std::string& objId) const {
  std::lock_guard lock(mu_);
  const auto it = owners_.find(objId);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

std::size_t Registry::Size() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t Registry::OwnedObjIds() const {
  std::lock_guard lock(mu_);
  return owners_.size();
}

std::vector<RequestPtr> Registry::All() const {
  std::lock_guard lock(mu_);
  std::vector<RequestPtr> out;
  for (const auto& [uuid, request] : requests_) out.push_back(request);
  return out;
}

Removal Registry::Remove(const std::string& uuid, const std::string& objId) {
  Removal out;
  {
    std::lock_guard lock(mu_);
    out.request = findLocked(uuid);
    // An unknown UUID gives a null request and no items.
    if (!out.request) return out;
    auto& request = *out.request;
    std::lock_guard itemsLock(request.mu);
    std::vector<records::Browser2ClientData> kept;
    for (auto& item : request.Data) {
      // An empty objId removes every item; items are copied, not moved.
      if (objId.empty() || BodyObjId(request.Type, item) == objId) {
        out.items.push_back(item);
      } else {
        kept.push_back(item);
      }
    }
    // With no match, the request and owners_ stay unchanged.
    if (out.items.empty()) return out;
    out.whole = kept.empty();
    request.Data = std::move(kept);
    // Only a whole removal erases the request; a partial one leaves it registered with the
    // remaining items.
    if (out.whole) requests_.erase(uuid);
    // Only the holder's own entries go: another request may hold the same
    // objId by now.
    for (const auto& item : out.items) {
      const auto it = owners_.find(BodyObjId(request.Type, item));
      if (it != owners_.end() && it->second == uuid) owners_.erase(it);
    }
  }
  // Letters are released after mu_ is let go, per item by UUID and objId.
  for (const auto& item : out.items) releaseLetters(uuid, BodyObjId(out.request->Type, item));
  return out;
}

std::vector<RequestPtr> Registry::Clear() {
  std::vector<RequestPtr> out;
  {
    std::lock_guard lock(mu_);
    // The requests are handed back to the caller, and all reserved letters are dropped as well.
    for (auto& [uuid, request] : requests_) out.push_back(std::move(request));
    requests_.clear();
    owners_.clear();
  }
  std::lock_guard lock(reservedMu_);
  reserved_.clear();
  return out;
}

template <class Request, class Fn>
bool Registry::withItem(const std::string& uuid, const std::string& objId, Fn&& fn) const {
  std::lock_guard lock(mu_);
  const RequestPtr found = findLocked(uuid);
  if (!found) return false;
  Request& request = *found;
  std::lock_guard itemsLock(request.mu);
  for (auto& item : request.Data) {
    if (BodyObjId(request.Type, item) == objId) {
      fn(request, item);
      return true;
    }
  }
  return false;
}

bool Registry::Edit(const std::string& uuid, const std::string& objId, const EditFn& fn) {
  return withItem<records::Browser2ClientRequest>(uuid, objId, fn);
}

bool Registry::Read(const std::string& uuid, const std::string& objId, const ReadFn& fn) const {
  return withItem<const records::Browser2ClientRequest>(uuid, objId, fn);
}

std::optional<records::Browser2ClientData> Registry::Item(const std::string& uuid,
                                                         const std::string& objId) const {
  std::optional<records::Browser2ClientData> out;
  // The item is copied out, so the caller holds no lock afterwards.
  Read(uuid, objId, [&](const auto&, const records::Browser2ClientData& item) { out = item; });
  return out;
}

std::vector<records::Browser2ClientData> Registry::Items(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  const RequestPtr request = findLocked(uuid);
  if (!request) return {};
  std::lock_guard itemsLock(request->mu);
  return request->Data;
}

std::vector<std::string> Registry::ObjIds(const std::string& uuid) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  const RequestPtr request = findLocked(uuid);
  if (!request) return out;
  std::lock_guard itemsLock(request->mu);
  // An item without an objId contributes "".
  for (const auto& item : request->Data) out.push_back(BodyObjId(request->Type, item));
  return out;
}

bool Registry::SetAllStatus(const std::string& uuid, records::ItemStatus status) {
  std::lock_guard lock(mu_);
  const RequestPtr request = findLocked(uuid);
  if (!request) return false;
  std::lock_guard itemsLock(request->mu);
  for (auto& item : request->Data) item.Status = status;
  return true;
}

std::optional<nlohmann::json> Registry::UpdateEvent(const std::string& uuid,
                                                    const std::string& message,
                                                    const std::optional<std::string>& objId) const {
  std::lock_guard lock(mu_);
  const RequestPtr request = findLocked(uuid);
  if (!request) return std::nullopt;
  // Builds [type, UUID, items, message] plus objId when one is given; message and objId are
  // appended after the request's lock is released.
  nlohmann::json values = nlohmann::json::array();
  {
    std::lock_guard itemsLock(request->mu);
    values.push_back(request->Type);
    values.push_back(request->UUID);
    values.push_back(nlohmann::json(records::ToJson(request->Data)));
  }
  values.push_back(message);
  if (objId) values.push_back(*objId);
  return values;
}

std::size_t Registry::MarkError(const std::string& uuid, const std::string& objId) {
  std::lock_guard lock(mu_);
  const RequestPtr request = findLocked(uuid);
  if (!request) return 0;
  std::lock_guard itemsLock(request->mu);
  std::size_t marked = 0;
  for (auto& item : request->Data) {
    // An empty objId marks every item; the count is returned, and it is 0 for an unknown request.
    if (objId.empty() || BodyObjId(request->Type, item) == objId) {
      item.Status = records::ItemStatus::ERROR;
      ++marked;
    }
  }
  return marked;
}

Result<std::vector<std::string>> Registry::ReserveDriveLetters(
    const std::string& uuid, const std::vector<std::string>& objIds,
    const std::function<records::DriveLetters(int)>& findFree) {
  // One picker at a time: the host's view and the reservations must not
  // change between the look and the claim.
  std::lock_guard picking(lettersMu_);
  std::set<std::string> held;
  {
    std::lock_guard lock(reservedMu_);
    for (const auto& [letter, holder] : reserved_) held.insert(letter);
  }
  // Asks for enough letters to cover those already held; for example, 2 objIds with 3 held asks
  // for 5, then skips the held ones and keeps the first 2 free.
  const int wanted = static_cast<int>(objIds.size() + held.size());
  const records::DriveLetters free = findFree(wanted);
  std::vector<std::string> picked;
  for (const auto& letter : free.drives) {
    // Letters are taken in the host's order.
    if (picked.size() == objIds.size()) break;
    if (!held.contains(letter)) picked.push_back(letter);
  }
  if (picked.size() < objIds.size()) {
    // The host could not be asked at all: its reason is the one to show.
    if (free.drives.empty() && free.error) return Fail(*free.error);
    return Fail("not enough available drive letters found (found " + std::to_string(picked.size()) +
                ", requested " + std::to_string(objIds.size()) + ")");
  }
  std::lock_guard lock(reservedMu_);
  // picked[i] is reserved for objIds[i], in the same order as returned.
  for (std::size_t i = 0; i < picked.size(); ++i) reserved_[picked[i]] = Holder{uuid, objIds[i]};
  return picked;
}

void Registry::ReleaseDriveLetter(const std::string& letter) {
  std::lock_guard lock(reservedMu_);
  // Erases the letter whichever item holds it.
  reserved_.erase(letter);
}

void Registry::releaseLetters(const std::string& uuid, const std::string& objId) {
  std::lock_guard lock(reservedMu_);
  // Releases every letter this item holds.
  std::erase_if(reserved_, [&](const auto& entry) {
    return entry.second.uuid == uuid && entry.second.objId == objId;
  });
}

}  // namespace caldrix::requests
