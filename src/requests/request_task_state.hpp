#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <type_traits>

#include "core/blocking_pool.hpp"
#include "requests/portal_calls.hpp"
#include "requests/registry.hpp"
#include "requests/request_task.hpp"
#include "osmanager/os_manager.hpp"

// The state of one running request task, shared by the coroutines that make
// up the task (free functions holding it by shared_ptr: GCC 12 loses `this`
// in member coroutines).
namespace caldrix::requests::detail {

enum class Next { Wait, End };

class RequestTask {
 public:
  RequestTask(RequestTaskEnv env, RequestPtr request, log::Logger logger,
              const boost::asio::any_io_executor& ex);

  // Every way out of the task ends here.
  void Finish();

  const std::string& uuid() const { return request_->UUID; }
  // The request's objIds now, in item order.
  std::vector<std::string> objIds() const;
  // A copy of the item for a portal call; nullopt once it has been removed.
  std::optional<PortalItem> portalItem(const std::string& objId) const;
  // Changes the item under the registry's lock; false once it has been
  // removed (whatever was made for it must then be undone).
  template <class F>
  bool edit(const std::string& objId, F fn) {
    return env_.registry->Edit(uuid(), objId, [&](records::Browser2ClientRequest& r,
                                                   records::Browser2ClientData& item) { fn(r, item); });
  }
  std::shared_ptr<osmanager::OsManager> os() const;
  // The inventory headers every portal call carries.
  std::map<std::string, std::string> inventoryHeaders() const;
  // Sets every item's status.
  void setAllStatus(records::ItemStatus status);

  void fail(const std::string& objId, const Error& err, const std::string& message);
  void update(const std::string& message, const std::string* objId);

  Next openVolume(const records::Json& data);

  // Started by the first WebDAV mount of the request; ticks until the end.
  // True when this call started it.
  bool startPingTicker();

  RequestTaskEnv env_;
  RequestPtr request_;
  log::Logger log_;
  boost::asio::steady_timer pingTimer_;
  bool pingStarted_ = false;
};

// Runs a blocking host-layer call (mounts take seconds) on the blocking pool,
// inline when there is none, and resumes on the task's executor: the API and
// the other requests share the I/O threads.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> offload(BlockingPool* pool, F fn) {
  if (pool == nullptr) co_return fn();
  auto running = pool->Run(BlockingKind::kMount, std::move(fn));
  co_return co_await std::move(running);
}

// The credential operations: mount shared folders, open p2p endpoints.
boost::asio::awaitable<Next> askCredential(std::shared_ptr<RequestTask> t);
boost::asio::awaitable<Next> askCredentialP2P(std::shared_ptr<RequestTask> t);

}  // namespace caldrix::requests::detail
