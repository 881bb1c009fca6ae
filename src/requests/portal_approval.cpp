#include "requests/portal_approval.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/utils.hpp"
#include "core/fd_read.hpp"
#include "core/text.hpp"

namespace caldrix::client {
namespace {

bool HostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
}

bool Ipv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

void AddDistinct(std::vector<std::string>& out, std::string origin) {
  if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(std::move(origin));
}

}  // namespace

Result<std::string> PortalOrigin(std::string_view url) {
  const std::string shown(url.substr(0, 200));
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || !text::EqualFold(url.substr(0, kScheme.size()), kScheme)) {
    return Fail("portal address " + shown + " is not an https address");
  }
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("portal address " + shown + " has no valid host");
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return Fail("portal address " + shown + " has no valid host");
    }
    if (!after.empty()) port = after.substr(1);
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), Ipv6Char)) {
      return Fail("portal address " + shown + " has no valid host");
    }
  } else {
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || host.size() > 253 || !std::all_of(host.begin(), host.end(), HostNameChar)) {
      return Fail("portal address " + shown + " has no valid host");
    }
  }
  std::string origin = "https://" + text::ToLower(host);
  if (!port.empty() || authority.back() == ':') {
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
      return Fail("portal address " + shown + " has no valid port");
    }
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return Fail("portal address " + shown + " has no valid port");
    if (n != 443) origin += ":" + std::to_string(n);
  }
  return origin;
}

Result<std::vector<std::string>> DetailDestinations(const std::string& type,
                                                    const common::Browser2ClientData& item) {
  std::vector<std::string> out;
  std::string originUrl;
  std::string shareUrl;
  if (type == common::Browser2ClientP2PBody::kType) {
    const auto* body = item.GetP2PBody();
    if (body == nullptr) return Fail("invalid body type for P2P");
    originUrl = body->OriginUrl;
  } else if (type == common::Browser2ClientWDCBody::kType) {
    const auto* body = item.GetWDCBody();
    if (body == nullptr) return Fail("invalid body type for WDC");
    originUrl = body->OriginUrl;
    if (!common::IsSmbSharedFolder(body->SfType)) shareUrl = body->Url;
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
  return v != nullptr && *v != '\0' ? v : "/etc/caldrix/approved-portals";
}

ApprovedList ParseApprovedPortals(std::string_view textIn) {
  ApprovedList list;
  for (const std::string& raw : text::Split(textIn, '\n')) {
    const std::string_view line = text::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (list.origins.size() >= kMaxApprovedListEntries) {
      list.badLines.emplace_back("more than " + std::to_string(kMaxApprovedListEntries) + " entries");
      break;
    }
    auto origin = PortalOrigin(line);
    if (origin) {
      list.origins.insert(std::move(*origin));
    } else {
      list.badLines.emplace_back(line.substr(0, 200));
    }
  }
  return list;
}

Result<ApprovedList> ReadApprovedPortals(const std::string& path) {
  // Non-blocking, so that a FIFO put in its place cannot hold the request.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ApprovedList{};
    return FailWrap("approved portals " + path, Error::FromErrno(errno));
  }
  struct stat st {};
  Result<std::string> text = Fail("not read");
  if (::fstat(fd, &st) != 0) {
    text = Fail(Error::FromErrno(errno));
  } else if (!S_ISREG(st.st_mode)) {
    text = Fail("not a regular file");
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    text = Fail("owned by another user (uid " + std::to_string(st.st_uid) + ")");
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    text = Fail("writable by other users");
  } else {
    text = ReadFdUpTo(fd, kMaxApprovedListBytes);
  }
  ::close(fd);
  if (!text) return FailWrap("approved portals " + path, text.error());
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
    list = ApprovedList{};
  }
  for (const auto& bad : list->badLines) {
    logger.Warn("Approved portals list: line ignored", {{"line", bad}});
  }
  for (const std::string& origin : origins) {
    if (list->origins.contains(origin)) continue;
    bool allowed = false;
    if (ask) {
      auto question = ask(origin);
      allowed = co_await std::move(question);
    }
    if (!allowed) {
      logger.Warn("Portal not approved", {{"origin", origin}, {"asked", static_cast<bool>(ask)}});
      co_return Fail(NotApprovedText(origin));
    }
    logger.Info("Portal approved by the user", {{"origin", origin}});
  }
  co_return Ok();
}

}  // namespace caldrix::client
