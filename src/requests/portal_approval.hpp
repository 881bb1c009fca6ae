#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "records/records.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "requests/portal_origin.hpp"

// Which portals may receive this device's details (user name, OS UUID,
// addresses: the inventory headers every portal call carries). A portal is
// named by its origin; the administrator's list approves some up front, and
// the user may approve others when a page can ask.
namespace caldrix::requests {

// The origins the portal calls of one item reach: the portal ("originUrl")
// and, for a WebDAV share, the share's own server (its calls and the mount
// daemon's requests go there). Distinct, in that order.
Result<std::vector<std::string>> DetailDestinations(const std::string& type,
                                                    const records::Browser2ClientData& item);

// The administrator's list: /etc/caldrix/approved-portals, or the file named
// by CALDRIX_APPROVED_PORTALS_FILE.
std::string ApprovedPortalsPath();

inline constexpr std::size_t kMaxApprovedListBytes = 64 * 1024;

// The list file (ParseApprovedPortals); no file is an empty list. It must be
// a regular file (never reached through a symbolic link) owned by root or by
// this user and writable by its owner alone, at most kMaxApprovedListBytes;
// anything else is refused as a whole.
Result<ApprovedList> ReadApprovedPortals(const std::string& path);

// "Allow <origin> to use Caldrix Client?"
std::string ApprovalQuestion(const std::string& origin);
// "portal <origin> is not approved to use Caldrix Client"
std::string NotApprovedText(const std::string& origin);

// Asks the user about one origin the list does not approve; true allows.
using AskPortalApproval = std::function<boost::asio::awaitable<bool>(std::string origin)>;

// Fails with NotApprovedText for the first origin that neither the list
// (read now, so an administrator's edit counts at once) nor the user
// approves. Without `ask` only the list counts.
boost::asio::awaitable<Status> ApprovePortals(std::vector<std::string> origins,
                                              AskPortalApproval ask, log::Logger logger);

}  // namespace caldrix::requests
