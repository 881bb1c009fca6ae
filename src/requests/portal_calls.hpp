#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>

#include "records/records.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "requests/portal_status.hpp"

namespace caldrix::portal {
class Client;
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
Result<PortalCall> routePortalCall(const PortalItem& item, const std::string& callName);
// The same for item `index`, read from the request under its lock.
Result<PortalCall> routePortalCall(const records::Browser2ClientRequest& request, int index,
                                   const std::string& callName);

// createSession or askCredential for one item; the reply body on success.
boost::asio::awaitable<Result<std::string>> sendPortalCall(
    std::shared_ptr<portal::Client> client, std::string callName, PortalHeaders headers,
    PortalItem item);

// createSession or askCredential for item `index`; the reply body on success.
boost::asio::awaitable<Result<std::string>> sendRemoteResourceRequestToServer(
    std::shared_ptr<portal::Client> client, int index, std::string callName,
    PortalHeaders headers, std::shared_ptr<records::Browser2ClientRequest> request);

// Keeps the WebDAV session of an item alive; SMB shares and p2p requests
// need no ping and succeed at once.
boost::asio::awaitable<Status> sendPing(std::shared_ptr<portal::Client> client,
                                        log::Logger logger, PortalItem item);
// The same for item `index`.
boost::asio::awaitable<Status> sendPingToServer(std::shared_ptr<portal::Client> client,
                                                log::Logger logger, int index,
                                                std::shared_ptr<records::Browser2ClientRequest> request);

}  // namespace caldrix::requests
