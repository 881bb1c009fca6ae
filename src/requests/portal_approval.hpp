#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"

// Which portals may receive this device's details (user name, OS UUID,
// addresses: the inventory headers every portal call carries). A portal is
// named by its origin; the administrator's list approves some up front, and
// the user may approve others when a page can ask.
namespace caldrix::client {

// The origin of an https address as a browser shows it: "https://" + the
// host in lower case + ":port" unless it is 443. Addresses with a user name,
// percent escapes or other characters a host cannot hold are refused, so the
// origin shown is always the server that is called.
Result<std::string> PortalOrigin(std::string_view url);

// The origins the portal calls of one item reach: the portal ("originUrl")
// and, for a WebDAV share, the share's own server (its calls and the mount
// daemon's requests go there). Distinct, in that order.
Result<std::vector<std::string>> DetailDestinations(const std::string& type,
                                                    const common::Browser2ClientData& item);

// The administrator's list: /etc/caldrix/approved-portals, or the file named
// by CALDRIX_APPROVED_PORTALS_FILE.
std::string ApprovedPortalsPath();

inline constexpr std::size_t kMaxApprovedListBytes = 64 * 1024;
inline constexpr std::size_t kMaxApprovedListEntries = 1024;

struct ApprovedList {
  std::set<std::string> origins;
  // Lines that name no https origin; they approve nothing.
  std::vector<std::string> badLines;
};

// One origin (or https address) per line; blank lines and lines starting
// with '#' are skipped. No file is an empty list. The file must be a regular
// file (never reached through a symbolic link) owned by root or by this
// user and writable by its owner alone, at most kMaxApprovedListBytes and
// kMaxApprovedListEntries entries; anything else is refused as a whole.
Result<ApprovedList> ReadApprovedPortals(const std::string& path);
ApprovedList ParseApprovedPortals(std::string_view text);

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

}  // namespace caldrix::client
