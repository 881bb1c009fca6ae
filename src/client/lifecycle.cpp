#include "client/lifecycle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/item_services.hpp"
#include "client/lifecycle_runtime.hpp"
#include "client/window_notices.hpp"
#include "portal/portal_client.hpp"
#include "trusted/trusted_start.hpp"
#include "forward/tunnel_service.hpp"
#include "requests/item_resources.hpp"
#include "agent_protocol/protocol.hpp"

namespace caldrix::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr int kRequestWorkers = 10;
}  // namespace

Lifecycle::Lifecycle(const log::Logger& logger, log::RuntimeLogger& events, WindowNotices& notices,
                     ItemServices& items, std::shared_ptr<requests::Registry> registry,
                     std::string appName, std::string appVersion, LifecycleHooks hooks)
    : logger_(logger),
      events_(events),
      notices_(notices),
      items_(items),
      registry_(std::move(registry)),
      appName_(std::move(appName)),
      appVersion_(std::move(appVersion)),
      hooks_(std::move(hooks)) {}

Lifecycle::~Lifecycle() {
  // Tasks still on the io_context refer to the application: stop them first.
  ctx_.Close();
  // Forwards post their listeners' closing to the io_context: before it goes.
  items_.DropForwards();
  if (rt_) {
    rt_->runner.Shutdown(std::chrono::seconds(2));
    rt_->apiRunner.Shutdown(std::chrono::seconds(2));
  }
  // Request records hold message channels bound to the io_context: they go
  // before it does.
  (void)registry_->Clear();
  // The portal client shares the blocking pool: without it the runtime holds
  // the last reference, so the pool finishes its jobs (whose completions go
  // to the runners' io_contexts) before those contexts are destroyed.
  portalClient_.reset();
  rt_.reset();
}

void Lifecycle::Prepare() {
  rt_ = std::make_unique<Runtime>();
  logger_.Info("Starting Caldrix Client");
}

void Lifecycle::Start(shell::Shell& shell) {
  envType_ = shell.BuildType();

  // The API listens before the slower start-up work (the portal client, the
  // host inventory): a bulk call that comes early waits in the queue for the
  // workers started below; everything else is answered at once.
  rt_->queue = std::make_unique<records::RequestQueue>(rt_->io().get_executor(),
                                                      records::kRequestQueueCapacity);
  if (!startApiServer()) {
    exitStatus_ = 1;
    shell.Quit();
    return;
  }

  logClientCertificate();
  if (!startPortalClient()) {
    // A client that cannot start takes no calls, as if it had never listened.
    stopApiServer();
    return;
  }

  // The API's removals may already look for it.
  startForwards();
  startTrusted();
  InitBackend();
  // Only now: a request must not reach the host layer before it has cleared
  // what an earlier run left behind.
  startWorkers();
}

void Lifecycle::startForwards() {
  items_.EnsureForwards([this] {
    std::shared_ptr<forward::TunnelService> service =
        forward::NewReverseProxyService(rt_->io(), logger_);
    service->SetOnConnectionCloseCallback(hooks_.connectionClosed);
    if (hooks_.onForwards) hooks_.onForwards(service);
    return service;
  });
}

void Lifecycle::startTrusted() {
  if (trusted_) return;
  auto dialer = items_.WithForwards([](forward::TunnelService* s) { return s->SharedDialer(); });
  trusted_ = trusted::NewManager(logger_, envType_, agent_protocol::ProductVersion(),
                                 trusted::NewTrustedTunnelStarter(dialer, envType_, logger_),
                                 std::nullopt);
}

void Lifecycle::startWorkers() {
  for (int i = 0; i < kRequestWorkers; ++i) {
    workerWg_.Add();
    asio::co_spawn(rt_->io(), takeRequests(),
                   [this](const std::exception_ptr&) { workerWg_.DoneOne(); });
  }
}

void Lifecycle::Shutdown() {
  logger_.Info("App shutdown...");
  ctx_.Close();
  if (rt_) workerWg_.Wait();
  logger_.Info("All workers terminated.");
  if (portalClient_) {
    (void)portalClient_->Close();
    logger_.Info("HTTP client closed.");
  }
  stopApiServer();
  items_.Resources()->StopAll();
  if (trusted_) trusted_->Shutdown();
  logger_.Info("Shutdown complete.");
}

asio::awaitable<bool> Lifecycle::Pause(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto which = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         ctx_.AsyncWait(asio::as_tuple(asio::use_awaitable)));
  co_return which.index() == 0;
}

void Lifecycle::Post(std::function<void()> f) {
  if (rt_) {
    asio::post(rt_->io(), std::move(f));
  } else {
    f();
  }
}

void Lifecycle::PostBlocking(BlockingKind kind, std::function<void()> f) {
  if (rt_) {
    rt_->blocking->Post(kind, std::move(f));
  } else {
    f();
  }
}

BlockingPool* Lifecycle::Pool() const {
  return rt_ ? rt_->blocking.get() : nullptr;
}

asio::awaitable<void> Lifecycle::RunBlocking(BlockingKind kind, std::function<void()> f) {
  co_await rt_->blocking->Run(kind, std::move(f));
}

void Lifecycle::Spawn(asio::awaitable<void> task, std::function<void()> ended) {
  if (!rt_) return;
  asio::co_spawn(rt_->io(), std::move(task), [ended = std::move(ended)](const std::exception_ptr&) {
    if (ended) ended();
  });
}

std::optional<std::pair<bool, std::string>> Lifecycle::TrustedAvailable() {
  if (!trusted_) return std::nullopt;
  return trusted_->Available();
}

}  // namespace caldrix::client
