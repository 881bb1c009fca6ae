/*
 * Mounts a request's shared folders as drives. One portal call, made with the first item, returns
 * credentials for every item. Drive letters are reserved for all items at once. Then each item in
 * turn is checked, tunnelled when the folder type is SMB, mounted on the blocking pool and
 * recorded. The registry is shared with item removal, so every step checks again that the item is
 * still there. When an item is gone or a step fails, the letter, the tunnel or the mount taken for
 * it is given back. Any failure calls t->fail and returns Next::End. An empty request or a full
 * pass returns Next::Wait.
 */
#include "requests/credential_ops_shared.hpp"
#include "requests/credential_values.hpp"
#include "requests/item_resources.hpp"
#include "requests/portal_calls.hpp"
#include "requests/request_task_state.hpp"
#include "records/share_url.hpp"

// "askCredential": the request's shared folders mounted as drives, WebDAV
// shares from their URL, SMB shares through a tunnel to the portal.
namespace caldrix::requests::detail {

namespace asio = boost::asio;

namespace {

// A WDC body copied out of the registry, with the item's secret.
struct FolderItem {
  // A copy by value, so this body stays the same even if the registry entry is edited during the
  // mount.
  records::Browser2ClientWDCBody body;
  std::string secret;
};

// Returns nullopt both when the item is gone and when its body is not a WDC body. askCredential
// checks for removal just before this call, so it reports nullopt as a wrong body type.
std::optional<FolderItem> folderItem(const RequestTask& t, const std::string& objId) {
  const auto item = t.env_.registry->Item(t.uuid(), objId);
  if (!item) return std::nullopt;
  const auto* body = item->GetWDCBody();
  if (body == nullptr) return std::nullopt;
  return FolderItem{*body, item->Secret};
}

// One mount through the blocking pool.
asio::awaitable<Status> mountShare(std::shared_ptr<RequestTask> t,
                                   std::shared_ptr<osmanager::OsManager> os, std::string objId,
                                   osmanager::ShareOwner owner, std::string url, std::string name,
                                   records::WDCCredentialStructure credential, std::string letter,
                                   std::string secret) {
  // Shutdown unmounts everything once; a mount begun after it would stay.
  if (t->env_.appDone.IsClosed()) co_return Fail("the client is shutting down");
  // The lambda captures by reference. These locals live in the coroutine frame, which stays alive
  // while it waits for the offloaded call.
  const std::string uuid = t->uuid();
  auto mount = offload(t->env_.blockingPool, [&] {
    return os->MountWebDavVolume(uuid, objId, owner, url, name, credential, letter, secret);
  });
  co_return co_await std::move(mount);
}

// The item went away while its drive was being mounted: nothing may stay.
asio::awaitable<void> undoMount(std::shared_ptr<RequestTask> t, std::string objId,
                                std::string letter, std::string socket) {
  t->log_.Info("Item removed while it was being mounted; unmounting", {{"objId", objId}, {"drive", letter}});
  const HeldByItem held{t->uuid(), objId, letter, socket};
  auto stopping = offload(t->env_.blockingPool, [&] { return t->env_.resources->Stop(held); });
  // Only an explicit failed Status is logged. An empty optional or a success logs nothing, and the
  // letter is released either way.
  const std::optional<Status> st = co_await std::move(stopping);
  if (st && !*st) t->log_.Warn("Failed to unmount a removed item's drive", {{"drive", letter}, {"error", st->error()}});
  t->env_.registry->ReleaseDriveLetter(letter);
}

}  // namespace

asio::awaitable<Next> askCredential(std::shared_ptr<RequestTask> t) {
  const std::vector<std::string> objIds = t->objIds();
  // With no items, the portal is never called.
  if (objIds.empty()) co_return Next::Wait;
  const std::size_t n = objIds.size();

  // The first item decides SMB or WebDAV for the whole request and carries
  // the credential call.
  auto first = t->portalItem(objIds.front());
  // A missing first item ends this step quietly, with no failure reported.
  if (!first) co_return Next::Wait;
  bool smb = false;
  // When the first body is not a WDC body, smb stays false and the WebDAV decoding is used.
  if (const auto* body = first->item.GetWDCBody()) smb = records::IsSmbSharedFolder(body->SfType);

  auto call = sendPortalCall(t->env_.httpClient, "askCredential", t->inventoryHeaders(), std::move(*first));
  auto reply = co_await std::move(call);
  if (!reply) {
    t->fail("", reply.error(), "Error requesting WebDAV credentials");
    co_return Next::End;
  }

  // Every item shows CONNECTING before the letters are looked for, so a later failure replaces
  // this state item by item.
  t->setAllStatus(records::ItemStatus::CONNECTING);
  t->update("Connecting to WebDAV...", nullptr);

  auto os = t->os();
  // The default error makes a missing host integration fail through the same path as a failed
  // reservation.
  Result<std::vector<std::string>> drives = Fail("host integration not initialized");
  if (os) {
    // Picked and reserved in one step: another request's mount cannot be
    // given the same letter.
    auto registry = t->env_.registry;
    auto finding = offload(t->env_.blockingPool, [&] {
      // The loop below reads (*drives)[i] for each of the n ids, so it relies on the reservation
      // giving one letter per id, in id order.
      return registry->ReserveDriveLetters(t->uuid(), objIds, [&](int count) {
        return os->FindNextAvailableDriveLetters(count);
      });
    });
    drives = co_await std::move(finding);
  }
  if (!drives) {
    t->fail("", drives.error(), "Error while finding available drive letters");
    co_return Next::End;
  }

  // SMB credentials carry their WebDAV-style fields embedded.
  std::vector<records::P2PCredentialStructure> smbCreds;
  std::vector<records::WDCCredentialStructure> wdcCreds;
  if (smb) {
    auto decoded = decodeP2PCredentials(*reply);
    if (!decoded) {
      t->fail("", decoded.error(), "Error decoding SMB credentials array");
      co_return Next::End;
    }
    smbCreds = std::move(*decoded);
  } else {
    auto decoded = decodeWDCCredentials(*reply);
    if (!decoded) {
      t->fail("", decoded.error(), "Error decoding WebDAV credentials array");
      co_return Next::End;
    }
    wdcCreds = std::move(*decoded);
  }
  // One of the two lists is always left empty. Both empty means the decoded list was empty; a JSON
  // null reply also decodes to an empty list.
  if (smbCreds.empty() && wdcCreds.empty()) {
    t->fail("", Error::New("empty credentials array"), smb ? "[SMB] Empty credentials" : "[WDC] Empty credentials");
    co_return Next::End;
  }

  for (std::size_t i = 0; i < n; ++i) {
    const std::string& objId = objIds[i];
    const std::string& letter = (*drives)[i];
    // The reserved letter is handed back so that another request can take it.
    if (!t->env_.registry->Item(t->uuid(), objId)) {
      t->env_.registry->ReleaseDriveLetter(letter);
      continue;  // removed before its turn
    }
    const auto item = folderItem(*t, objId);
    if (!item) {
      t->fail("", Error::New("invalid body type for WDC"), "Invalid body type for WDC");
      co_return Next::End;
    }

    auto check = offload(t->env_.blockingPool,
                         [&] { return os->IsWebDAVMounted(item->body.Url, item->body.Name); });
    const Result<bool> mounted = co_await std::move(check);
    if (!mounted) {
      t->fail(objId, mounted.error(), "Error while checking if WebDAV is mounted");
      co_return Next::End;
    }
    // A share that is already mounted ends the whole task. Drives mounted for earlier items in
    // this pass stay mounted.
    if (*mounted) {
      t->fail(objId, Error::New("WebDAV already mounted, please unmount it first"),
              "WebDAV already mounted, skipping mount, please unmount it first");
      if (t->env_.emit) {
        t->env_.emit("alert", nlohmann::json::array({{{"msg", "WebDAV already mounted, please unmount it first"},
                                                      {"type", "error"}}}));
      }
      co_return Next::End;
    }

    // Set once at intake: the page's own origin, which no page can choose.
    const osmanager::ShareOwner owner{t->request_->CallerOrigin, item->body.Url};
    std::string socket;
    Status st = Ok();
    if (smb) {
      // With fewer credentials than items, the extra items use entry 0. For example, with 3 items
      // and 1 credential, all three use the same credential.
      const auto& credential = pickCredential(smbCreds, i);
      const std::string downstream = downstreamAddress(credential.Url, credential.Port);
      auto checking = checkDownstreamAddress(downstream);
      const Status valid = co_await std::move(checking);
      // The endpoint is resolved before any tunnel opens, so a bad address leaves nothing to clean
      // up.
      if (!valid) {
        t->fail(objId, valid.error(), "Invalid downstream address format");
        co_return Next::End;
      }
      auto opened = startCredentialTunnel(t->env_, t->uuid(), objId, credential, downstream);
      if (!opened) {
        t->fail(objId, opened.error(), "Error while opening SMB tunnel");
        co_return Next::End;
      }
      socket = *opened;
      // The socket is stored on the item so that the item's removal can find and stop the tunnel.
      // If the item is already gone, the tunnel is stopped here and its letter released.
      const bool present = t->edit(objId, [&](auto&, records::Browser2ClientData& it) {
        if (auto* body = it.GetWDCBody()) body->Socket = socket;
      });
      if (!present) {
        (void)t->env_.resources->Stop({t->uuid(), objId, "", socket});
        t->env_.registry->ReleaseDriveLetter(letter);
        continue;
      }
      const std::string url = smbMountURL(socket, item->body.Url, item->body.SmbDomain, item->body.SmbSpn);
      auto mounting = mountShare(t, os, objId, owner, url, item->body.Name, credential.WDC, letter, item->secret);
      st = co_await std::move(mounting);
    } else {
      auto mounting = mountShare(t, os, objId, owner, item->body.Url, item->body.Name,
                                 pickCredential(wdcCreds, i), letter, item->secret);
      st = co_await std::move(mounting);
    }
    // A failed mount gives back its letter. It also stops the tunnel and clears the stored socket,
    // so the item does not point at a closed forward.
    if (!st) {
      t->env_.registry->ReleaseDriveLetter(letter);
      if (!socket.empty()) {
        (void)t->env_.resources->Stop({t->uuid(), objId, "", socket});
        t->edit(objId, [](auto&, records::Browser2ClientData& it) {
          if (auto* body = it.GetWDCBody()) body->Socket.clear();
        });
      }
      t->fail(objId, st.error(), "Error while opening WebDAV");
      co_return Next::End;
    }

    // The drive and its state are written in one step with the check that
    // the item is still there; a removed item's drive is taken down again.
    const bool present = t->edit(objId, [&](auto&, records::Browser2ClientData& it) {
      if (auto* body = it.GetWDCBody()) body->DrivePath = letter;
      it.Status = records::ItemStatus::SUCCESS;
    });
    if (!present) {
      // The mount is already done, so removing it is the only way to leave nothing behind for the
      // removed item.
      auto undo = undoMount(t, objId, letter, socket);
      co_await std::move(undo);
      continue;
    }
    t->update("Connected to WebDAV", &objId);
    // Only WebDAV mounts start the ticker. The log line appears only when startPingTicker returns
    // true.
    if (!smb && t->startPingTicker()) {
      // The task's logger carries the request's UUID.
      t->log_.Info("[Periodic] Started periodic communication after WebDAV mount");
    }
  }
  co_return Next::Wait;
}

}  // namespace caldrix::requests::detail
