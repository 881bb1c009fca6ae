#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "requests/request_task.hpp"
#include "records/records.hpp"
#include "core/error.hpp"

// Steps both credential operations take for a tunnel to the portal.
namespace caldrix::requests::detail {

// The portal's tunnel endpoint must resolve as a TCP address; the error
// reads "invalid downstream address <address>: <cause>".
boost::asio::awaitable<Status> checkDownstreamAddress(std::string address);

// Starts the port forward a credential describes; its local address.
Result<std::string> startCredentialTunnel(const RequestTaskEnv& env, const std::string& uuid,
                                          const std::string& objId,
                                          const records::P2PCredentialStructure& credential,
                                          const std::string& downstream);

}  // namespace caldrix::requests::detail
