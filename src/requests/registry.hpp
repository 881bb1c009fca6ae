#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "records/records.hpp"
#include "core/error.hpp"
#include "records/drive_letters.hpp"

// The one owner of the active requests, their items and which request holds
// each objId. Items are named by objId, never by position, and are read or
// changed only here, under one lock, so that work which waits in between
// (a portal call, a mount) can never reach an item that has gone.
namespace caldrix::requests {

using records::RequestPtr;

// The body's objId when the body is of the request's own kind, else "".
std::string BodyObjId(const std::string& requestType, const records::Browser2ClientData& item);

// What Register decided.
struct Admission {
  bool accepted = false;
  // The registry holds as many requests as it may.
  bool full = false;
  // ObjIds another request already holds; their items were left out.
  std::vector<std::string> taken;
};

// What Remove took out, so that whatever those items hold can be stopped.
struct Removal {
  RequestPtr request;  // null when the UUID is not active
  std::vector<records::Browser2ClientData> items;
  bool whole = false;  // the request itself left the registry
};

class Registry {
 public:
  explicit Registry(std::size_t maxRequests = 256);

  // Checks and claims every objId of the request and inserts it, in one step:
  // items whose objId another request holds are dropped and named in
  // `taken`; a request left with no item, or a full registry, is not added.
  Admission Register(const RequestPtr& request);

  RequestPtr Find(const std::string& uuid) const;
  // The UUID of the request holding `objId`.
  std::optional<std::string> Owner(const std::string& objId) const;
  std::size_t Size() const;
  // How many objIds are held.
  std::size_t OwnedObjIds() const;
  std::vector<RequestPtr> All() const;

  // Takes out the request's items with `objId` (all of them when empty).
  // The request leaves when no item is left; an objId leaves only the
  // request that holds it. Drive letters the items had reserved are freed.
  Removal Remove(const std::string& uuid, const std::string& objId);
  // Empties the registry (shutdown); the requests it held.
  std::vector<RequestPtr> Clear();

  // Calls `fn` on the item under the lock; false when the request or the
  // item is no longer there (the caller then undoes what it made).
  using EditFn = std::function<void(records::Browser2ClientRequest&, records::Browser2ClientData&)>;
  bool Edit(const std::string& uuid, const std::string& objId, const EditFn& fn);
  // A copy of the item.
  std::optional<records::Browser2ClientData> Item(const std::string& uuid,
                                                 const std::string& objId) const;
  // Copies of the request's items in order; empty when it is gone.
  std::vector<records::Browser2ClientData> Items(const std::string& uuid) const;
  // Calls `fn` on the item under the lock, to read it; false when it is gone.
  using ReadFn = std::function<void(const records::Browser2ClientRequest&,
                                    const records::Browser2ClientData&)>;
  bool Read(const std::string& uuid, const std::string& objId, const ReadFn& fn) const;
  // The request's objIds in item order.
  std::vector<std::string> ObjIds(const std::string& uuid) const;
  // Sets every item's status; false when the request is gone.
  bool SetAllStatus(const std::string& uuid, records::ItemStatus status);

  // The values of the one "update-request" event: type, UUID, items,
  // message, and objId when given; nullopt when the request is gone.
  std::optional<nlohmann::json> UpdateEvent(const std::string& uuid, const std::string& message,
                                            const std::optional<std::string>& objId) const;
  // Marks ERROR the items with `objId` (all when empty); how many it marked.
  std::size_t MarkError(const std::string& uuid, const std::string& objId);

  // Picks `count` free drive letters for the request's items and reserves
  // them in the same step, so that two requests never get the same one.
  // `findFree(n)` lists the first n letters the host sees as free (it may
  // block: it runs under the letters' own lock, not the registry's).
  // Letters the host found are used even when it found fewer than asked
  // for, as long as enough of them are not reserved already.
  Result<std::vector<std::string>> ReserveDriveLetters(
      const std::string& uuid, const std::vector<std::string>& objIds,
      const std::function<records::DriveLetters(int)>& findFree);
  // Frees one item's reservation (its mount failed or was undone).
  void ReleaseDriveLetter(const std::string& letter);

 private:
  RequestPtr findLocked(const std::string& uuid) const;
  // Calls `fn(request, item)` on the item under both locks; `Request` is
  // const for readers. False when the request or the item is gone.
  template <class Request, class Fn>
  bool withItem(const std::string& uuid, const std::string& objId, Fn&& fn) const;
  void releaseLetters(const std::string& uuid, const std::string& objId);

  const std::size_t maxRequests_;
  mutable std::mutex mu_;
  std::map<std::string, RequestPtr> requests_;
  std::map<std::string, std::string> owners_;  // objId -> UUID

  std::mutex lettersMu_;  // held while the host is asked; never with mu_
  std::mutex reservedMu_;
  struct Holder {
    std::string uuid;
    std::string objId;
  };
  std::map<std::string, Holder> reserved_;  // letter -> item
};

}  // namespace caldrix::requests
