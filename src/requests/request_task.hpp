#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "records/records.hpp"
#include "core/done.hpp"
#include "core/error.hpp"
#include "core/logger.hpp"
#include "requests/portal_approval.hpp"

namespace caldrix {
class BlockingPool;
}
namespace caldrix::portal {
class Client;
}
namespace caldrix::trusted {
struct VPNSession;
class Tunnel;
}
namespace caldrix::osmanager {
class OsManager;
}
namespace caldrix::requests {
class Registry;
class ItemResources;
}

namespace caldrix::requests {

using records::RequestPtr;

// What a request task needs from the application around it.
struct RequestTaskEnv {
  log::Logger logger;
  Done appDone;
  std::shared_ptr<portal::Client> httpClient;
  // The host layer, once it exists (it is built after the workers start).
  std::function<std::shared_ptr<osmanager::OsManager>()> osManager;
  std::function<void(const std::string& name, nlohmann::json values)> emit;
  std::function<void()> bringAppToForeground;
  // Where the request and its items live; a task without one keeps its
  // request in a registry of its own.
  std::shared_ptr<requests::Registry> registry;
  // Mounts and other slow host-layer calls run there; inline when null.
  BlockingPool* blockingPool = nullptr;
  // Port forwards: starting one returns its local listening address.
  std::function<Result<std::string>(const std::string& uuid, const std::string& objId,
                                    const std::string& secret, int port,
                                    const std::string& upstream, const std::string& downstream)>
      startTunnel;
  std::function<void(const std::string& address)> quitTunnel;
  // Stops what an item holds (drive, forward, trusted connection); a task
  // without one makes its own from osManager and quitTunnel.
  std::shared_ptr<ItemResources> resources;
  // Trusted connections: start one; the task holds it in `resources` and
  // hands it to the application, which watches for its own end.
  std::function<Result<std::shared_ptr<trusted::Tunnel>>(const std::string& objId,
                                                     const trusted::VPNSession& session)>
      startVPNTunnel;
  std::function<void(const std::string& uuid, const std::string& objId,
                     std::shared_ptr<trusted::Tunnel> tunnel)>
      watchVPNTunnel;
  std::chrono::milliseconds pingInterval{std::chrono::seconds(10)};
  // Asks the user about a portal the administrator's list does not approve
  // (answers remembered before count); empty when nobody can answer, as in
  // headless mode: then only the list approves.
  AskPortalApproval askPortalApproval;
};

// The life of one request: a session secret per item from the portal, then
// the browser's messages until the request is stopped, the application ends
// or an operation fails.
boost::asio::awaitable<void> RunRequestTask(RequestTaskEnv env, RequestPtr queued);

// The common failure path: marks the items concerned ERROR (all of them
// when objId is empty) and reports the error's text to the window. Items
// that have been removed are neither marked nor reported.
void handleRemoteResourceError(const RequestTaskEnv& env, const log::Logger& logger,
                               const RequestPtr& request, const std::string& objId,
                               const Error& err, const std::string& message);

// Emits "update-request" with the request's current items; the objId is
// the fifth value when given. Nothing once the request has been removed.
void emitUpdateRequest(const RequestTaskEnv& env, const RequestPtr& request,
                       const std::string& message, const std::string* objId);

}  // namespace caldrix::requests
