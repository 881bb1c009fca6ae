#include "requests/credential_ops_shared.hpp"
#include "requests/credential_values.hpp"
#include "requests/portal_calls.hpp"
#include "requests/request_task_state.hpp"
#include "common/utils.hpp"

// "askCredential": the request's shared folders mounted as drives, WebDAV
// shares from their URL, SMB shares through a tunnel to the portal.
namespace caldrix::client::detail {

namespace asio = boost::asio;

namespace {

// A WDC body copied out under the request's lock, with the item's secret.
struct FolderItem {
  common::Browser2ClientWDCBody body;
  std::string secret;
};

std::optional<FolderItem> folderItem(const RequestPtr& request, std::size_t i) {
  std::lock_guard lock(request->mu);
  const auto* body = request->Data[i].GetWDCBody();
  if (body == nullptr) return std::nullopt;
  return FolderItem{*body, request->Data[i].Secret};
}

// Writes back what a mount step learnt about item i.
template <class F>
void editFolderBody(const RequestPtr& request, std::size_t i, F edit) {
  std::lock_guard lock(request->mu);
  if (auto* body = request->Data[i].GetWDCBody()) edit(*body);
}

// One mount through the blocking pool.
asio::awaitable<Status> mountShare(std::shared_ptr<RequestTask> t,
                                   std::shared_ptr<osmanager::OsManager> os, std::string objId,
                                   std::string url, std::string name,
                                   common::WDCCredentialStructure credential, std::string letter,
                                   std::string secret) {
  // Shutdown unmounts everything once; a mount begun after it would stay.
  if (t->env_.appDone.IsClosed()) co_return Fail("the client is shutting down");
  const std::string uuid = t->request_->UUID;
  auto mount = offload(t->env_.blockingPool, [&] {
    return os->MountWebDavVolume(uuid, objId, url, name, credential, letter, secret);
  });
  co_return co_await std::move(mount);
}

}  // namespace

asio::awaitable<Next> askCredential(std::shared_ptr<RequestTask> t) {
  const RequestPtr& request = t->request_;
  const std::size_t n = t->itemCount();
  if (n == 0) co_return Next::Wait;

  // Item 0 decides SMB or WebDAV for the whole request.
  bool smb = false;
  if (auto first = folderItem(request, 0)) smb = common::IsSmbSharedFolder(first->body.SfType);

  auto call = sendRemoteResourceRequestToServer(t->env_.httpClient, 0, "askCredential",
                                                t->inventoryHeaders(), request);
  auto reply = co_await std::move(call);
  if (!reply) {
    t->fail("", reply.error(), "Error requesting WebDAV credentials");
    co_return Next::End;
  }

  t->setAllStatus(common::ItemStatus::CONNECTING);
  t->update("Connecting to WebDAV...", nullptr);

  auto os = t->os();
  Result<std::vector<std::string>> drives = Fail("host integration not initialized");
  if (os) {
    auto finding = offload(t->env_.blockingPool,
                           [&] { return os->FindNextAvailableDriveLetters(static_cast<int>(n)); });
    drives = co_await std::move(finding);
  }
  if (drives && drives->size() < n) drives = Fail("not enough free drive letters");
  if (!drives) {
    t->fail("", drives.error(), "Error while finding available drive letters");
    co_return Next::End;
  }

  // SMB credentials carry their WebDAV-style fields embedded.
  std::vector<common::P2PCredentialStructure> smbCreds;
  std::vector<common::WDCCredentialStructure> wdcCreds;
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
  if (smbCreds.empty() && wdcCreds.empty()) {
    t->fail("", Error::New("empty credentials array"), smb ? "[SMB] Empty credentials" : "[WDC] Empty credentials");
    co_return Next::End;
  }

  for (std::size_t i = 0; i < n; ++i) {
    const auto item = folderItem(request, i);
    if (!item) {
      t->fail("", Error::New("invalid body type for WDC"), "Invalid body type for WDC");
      co_return Next::End;
    }
    const std::string& objId = item->body.ObjId;
    const std::string& letter = (*drives)[i];

    auto check = offload(t->env_.blockingPool,
                         [&] { return os->IsWebDAVMounted(item->body.Url, item->body.Name); });
    const Result<bool> mounted = co_await std::move(check);
    if (!mounted) {
      t->fail(objId, mounted.error(), "Error while checking if WebDAV is mounted");
      co_return Next::End;
    }
    if (*mounted) {
      t->fail(objId, Error::New("WebDAV already mounted, please unmount it first"),
              "WebDAV already mounted, skipping mount, please unmount it first");
      if (t->env_.emit) {
        t->env_.emit("alert", nlohmann::json::array({{{"msg", "WebDAV already mounted, please unmount it first"},
                                                      {"type", "error"}}}));
      }
      co_return Next::End;
    }

    if (smb) {
      const auto& credential = pickCredential(smbCreds, i);
      const std::string downstream = downstreamAddress(credential.Url, credential.Port);
      auto checking = checkDownstreamAddress(downstream);
      const Status valid = co_await std::move(checking);
      if (!valid) {
        t->fail(objId, valid.error(), "Invalid downstream address format");
        co_return Next::End;
      }
      auto socket = startCredentialTunnel(t->env_, request->UUID, objId, credential, downstream);
      if (!socket) {
        t->fail(objId, socket.error(), "Error while opening SMB tunnel");
        co_return Next::End;
      }
      editFolderBody(request, i, [&](auto& body) { body.Socket = *socket; });
      const std::string url = smbMountURL(*socket, item->body.Url, item->body.SmbDomain, item->body.SmbSpn);
      auto mounting = mountShare(t, os, objId, url, item->body.Name, credential.WDC, letter, item->secret);
      const Status st = co_await std::move(mounting);
      if (!st) {
        if (t->env_.quitTunnel) t->env_.quitTunnel(*socket);
        editFolderBody(request, i, [](auto& body) { body.Socket.clear(); });
        t->fail(objId, st.error(), "Error while opening WebDAV");
        co_return Next::End;
      }
    } else {
      auto mounting = mountShare(t, os, objId, item->body.Url, item->body.Name,
                                 pickCredential(wdcCreds, i), letter, item->secret);
      const Status st = co_await std::move(mounting);
      if (!st) {
        t->fail(objId, st.error(), "Error while opening WebDAV");
        co_return Next::End;
      }
    }

    editFolderBody(request, i, [&](auto& body) { body.DrivePath = letter; });
    {
      std::lock_guard lock(request->mu);
      request->Data[i].Status = common::ItemStatus::SUCCESS;
    }
    t->update("Connected to WebDAV", &objId);
    if (!smb && t->startPingTicker()) {
      // The task's logger carries the request's UUID.
      t->log_.Info("[Periodic] Started periodic communication after WebDAV mount");
    }
  }
  co_return Next::Wait;
}

}  // namespace caldrix::client::detail
