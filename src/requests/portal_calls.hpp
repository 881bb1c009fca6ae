#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "records/records.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "requests/portal_status.hpp"

namespace caldrix::portal {
class Client;
}
namespace caldrix::requests {
class Registry;
}

// The calls a request task makes to the portal's server: createSession,
// askCredential and ping. Each sends its payload Base64-encoded in one
// header and no body.
namespace caldrix::requests {

using PortalHeaders = std::map<std::string, std::string>;

// `value` re-encoded with "type" and "secret" set, keys sorted, compact.
Result<std::string> addReqTypeAndSecretToPayload(const records::OrderedJson& value,
                                                 const std::string& callName,
                                                 const std::string& secret);

// One item as a portal call needs it, copied out of its request.
struct PortalItem {
  std::string type;  // the request's
  records::Browser2ClientData item;
  std::string requestSecret;
};

// Where one call for an item goes and what it carries.
struct PortalCall {
  std::string url;
  std::string payloadHeader;  // "X-P2P" or "X-WebDAV"
  std::string payload;        // Base64 of the JSON payload
};
// Item `objId` of request `uuid`, copied under the registry's lock;
// nullopt once it has been removed.
std::optional<PortalItem> portalItemOf(const Registry& registry, const std::string& uuid,
                                       const std::string& objId);

Result<PortalCall> routePortalCall(const PortalItem& item, const std::string& callName);

// createSession or askCredential for one item; the reply body on success.
boost::asio::awaitable<Result<std::string>> sendPortalCall(
    std::shared_ptr<portal::Client> client, std::string callName, PortalHeaders headers,
    PortalItem item);

// Keeps the WebDAV session of an item alive; SMB shares and p2p requests
// need no ping and succeed at once.
boost::asio::awaitable<Status> sendPing(std::shared_ptr<portal::Client> client,
                                        log::Logger logger, PortalItem item);

}  // namespace caldrix::requests
