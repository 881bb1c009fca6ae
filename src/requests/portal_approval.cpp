/*
 * Decides whether the portal origins an item reaches may receive this device's details.
 * DetailDestinations derives those origins from the item's body through PortalOrigin.
 * ReadApprovedPortals loads the administrator's list from ApprovedPortalsPath after checking the
 * file's owner, mode and size. ApprovePortals checks each origin against that list and otherwise
 * asks the user through the given callback, failing at the first origin that is not allowed.
 */
#include "requests/portal_approval.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "records/share_url.hpp"
#include "core/fd_read.hpp"
#include "core/private_files.hpp"

namespace caldrix::requests {
namespace {

void AddDistinct(std::vector<std::string>& out, std::string origin) {
  // A linear search keeps first-seen order; at most two origins are ever added.
  if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
}

}  // namespace

Result<std::vector<std::string>> DetailDestinations(const std::string& type,
                                                    const records::Browser2ClientData& item) {
  std::vector<std::string> out;
  std::string originUrl;
  std::string shareUrl;
  if (type == records::Browser2ClientP2PBody::kType) {
    const auto* body = item.GetP2PBody();
    if (body == nullptr) return Fail("invalid body type for P2P");
    originUrl = body->OriginUrl;
  } else if (type == records::Browser2ClientWDCBody::kType) {
    const auto* body = item.GetWDCBody();
    if (body == nullptr) return Fail("invalid body type for WDC");
    originUrl = body->OriginUrl;
    // SMB shares add no second origin; only a WebDAV share's own server is counted.
    if (!records::IsSmbSharedFolder(body->SfType)) shareUrl = body->Url;
  } else {
    return Fail("request type not supported");
  }
  auto portal = PortalOrigin(originUrl);
  if (!portal) return Fail(portal.error());
  AddDistinct(out, std::move(*portal));
  if (!shareUrl.empty()) {
    auto share = PortalOrigin(shareUrl);
    if (!share) return Fail(share.error());
    AddDistinct(out, std::move(*share));
  }
  return out;
}

std::string ApprovedPortalsPath() {
  const char* v = std::getenv("CALDRIX_APPROVED_PORTALS_FILE");
  // An empty variable counts as unset.
  return v != nullptr && *v != '\0' ? v : "/etc/caldrix/approved-portals";
}

Result<ApprovedList> ReadApprovedPortals(const std::string& path) {
  // Opened without waiting, so that a FIFO put in its place cannot hold the request.
  auto opened = OpenRegularFile(path, O_RDONLY);
  if (!opened) {
    // Only a missing file means an empty list; any other open failure is returned as an error.
    if (Is(opened.error(), std::errc::no_such_file_or_directory)) return ApprovedList{};
    return FailWrap("approved portals", opened.error());
  }
  const int fd = *opened;
  struct stat st {};
  // Placeholder that each branch below overwrites, so the fd is closed exactly once whichever
  // branch ran.
  Result<std::string> text = Fail("not read");
  if (::fstat(fd, &st) != 0) {
    text = Fail(Error::FromErrno(errno));
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    text = Fail("owned by another user (uid " + std::to_string(st.st_uid) + ")");
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    text = Fail("writable by other users");
  } else {
    text = ReadFdUpTo(fd, kMaxApprovedListBytes);
  }
  ::close(fd);
  if (!text) return FailWrap("approved portals " + path, text.error());
  // A text longer than the limit is refused as a whole rather than parsed in part.
  if (text->size() > kMaxApprovedListBytes) {
    return Fail("approved portals " + path + ": larger than " +
                std::to_string(kMaxApprovedListBytes) + " bytes");
  }
  return ParseApprovedPortals(*text);
}

std::string ApprovalQuestion(const std::string& origin) {
  return "Allow " + origin + " to use Caldrix Client?";
}

std::string NotApprovedText(const std::string& origin) {
  return "portal " + origin + " is not approved to use Caldrix Client";
}

boost::asio::awaitable<Status> ApprovePortals(std::vector<std::string> origins,
                                              AskPortalApproval ask, log::Logger logger) {
  auto list = ReadApprovedPortals(ApprovedPortalsPath());
  if (!list) {
    logger.Warn("Approved portals list refused", {{"error", list.error()}});
    // A refused list counts as empty, so every origin then depends on the user's answer, or fails
    // when there is no ask.
    list = ApprovedList{};
  }
  for (const auto& bad : list->badLines) {
    logger.Warn("Approved portals list: line ignored", {{"line", bad}});
  }
  for (const std::string& origin : origins) {
    // Listed origins pass without asking the user.
    if (list->origins.contains(origin)) continue;
    bool allowed = false;
    if (ask) {
      auto question = ask(origin);
      // Unlisted origins are asked one by one in the order given; the first refusal ends the loop,
      // so later origins are never asked.
      allowed = co_await std::move(question);
    }
    if (!allowed) {
      // The log records whether the user could be asked at all.
      logger.Warn("Portal not approved", {{"origin", origin}, {"asked", static_cast<bool>(ask)}});
      co_return Fail(NotApprovedText(origin));
    }
    logger.Info("Portal approved by the user", {{"origin", origin}});
  }
  co_return Ok();
}

}  // namespace caldrix::requests
