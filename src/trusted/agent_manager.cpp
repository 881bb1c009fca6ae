/*
 * Runs trusted connections through a separate agent process, spoken to in JSON lines over a Unix
 * socket whose peer must have the configured server uid. AgentState keeps one connection at a
 * time. ensureConn dials, starting an installed but stopped service if needed, runs the hello
 * handshake and starts one reader thread per connection. call writes a numbered request under mu_
 * and waits on a ResponseSlot that readLoop fills by id, while agent events reach the RemoteTunnel
 * handles kept in tunnels_. When a connection drops, dropConn closes every pending slot and ends
 * every live tunnel; AgentManager's destructor shuts down and then joins the readers.
 */
#include "trusted/agent_manager.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "agent_protocol/protocol.hpp"
#include "agent_protocol/records.hpp"
#include "agent_protocol/stream.hpp"
#include "trusted/start_params.hpp"

namespace caldrix::trusted {
namespace {

using Clock = std::chrono::steady_clock;
using agent_protocol::Conn;
using agent_protocol::Envelope;

constexpr const char* kLost = "lost connection to the Caldrix Agent";
constexpr const char* kReasonAgentShutdown = "agent_shutdown";

Error VersionMismatch(const std::string& detail) {
  return Error::WithCause("Caldrix Client and Caldrix Agent versions do not match (" + detail +
                              "). Restart the application; if the problem persists, reinstall Caldrix Client",
                          ErrVersionMismatch());
}

Error HandshakeFailed(const Error& cause) { return Error::Wrap("handshake with Caldrix Agent failed", cause); }

// The one response a call waits for; the read loop never blocks on it.
class ResponseSlot {
 public:
  void Deliver(Envelope env) {
    std::lock_guard lock(mu_);
    // A second envelope, or any envelope after Close, is dropped, so the waiter sees at most one
    // response.
    if (env_ || closed_) return;
    env_ = std::move(env);
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  enum class Outcome { Response, Closed, TimedOut };
  Outcome Wait(std::chrono::milliseconds timeout, Envelope& out) {
    std::unique_lock lock(mu_);
    // The predicate lets a delivery that came before Wait return at once; when a response and
    // Close are both present, the response wins.
    if (!cv_.wait_for(lock, timeout, [&] { return env_.has_value() || closed_; })) return Outcome::TimedOut;
    if (!env_) return Outcome::Closed;
    out = std::move(*env_);
    return Outcome::Response;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Envelope> env_;
  bool closed_ = false;
};

class AgentState;

class RemoteTunnel : public Tunnel {
 public:
  RemoteTunnel(std::string id, std::shared_ptr<AgentState> m) : id_(std::move(id)), m_(std::move(m)) {}
  void Close() override;
  std::pair<std::string, std::optional<Error>> CloseReason() const override {
    std::lock_guard lock(mu_);
    return {reason_, err_};
  }
  const Done& DoneSignal() const override { return done_; }
  std::string InterfaceName() const override {
    std::lock_guard lock(mu_);
    return iface_;
  }
  // The engine runs in the agent; its counters stay there.
  Result<std::string> IpcGet() const override {
    return Fail("trusted: the engine's counters are read in the agent");
  }
  std::optional<UapiCounters> Traffic() const override;
  LinkStatus Link() const override {
    std::lock_guard lock(linkMu_);
    return link_;
  }
  void WatchLink(LinkObserver observer) override {
    std::lock_guard lock(linkMu_);
    // Once the tunnel has ended, the observer is not stored, because resolve has already cleared
    // it and no report will follow.
    if (!done_.IsClosed()) observer_ = std::move(observer);
  }
  // From the agent's events, on the read loop.
  void setLink(const LinkStatus& status) {
    // Under the lock, so no report runs after the end cleared the observer.
    std::lock_guard lock(linkMu_);
    link_ = status;
    if (observer_) observer_(status);
  }
  void setInterfaceName(std::string name) {
    std::lock_guard lock(mu_);
    iface_ = std::move(name);
  }
  void resolve(std::string reason, std::optional<Error> err) {
    // Run through once_, so the first reason and error are the ones CloseReason keeps, e.g. Close
    // after an agent's tunnel_closed event keeps the agent's reason.
    once_.Do([&] {
      {
        std::lock_guard lock(mu_);
        reason_ = std::move(reason);
        err_ = std::move(err);
      }
      {
        std::lock_guard lock(linkMu_);
        observer_ = nullptr;
      }
      // done_ closes last, so anyone woken by it already sees the reason and the cleared observer.
      done_.Close();
    });
  }

 private:
  std::string id_;
  std::shared_ptr<AgentState> m_;
  Done done_;
  Once once_;
  mutable std::mutex mu_;
  std::string reason_;
  std::optional<Error> err_;
  std::string iface_;
  mutable std::mutex linkMu_;
  LinkStatus link_;
  LinkObserver observer_;
};

class AgentState : public std::enable_shared_from_this<AgentState> {
 public:
  AgentState(log::Logger logger, std::string env, std::string clientVersion, AgentOptions opts)
      : logger_(logger.With({{"comp", "trusted_agent_client"}})),
        envType_(std::move(env)),
        clientVersion_(std::move(clientVersion)),
        opts_(std::move(opts)) {
    if (opts_.socketPath.empty()) opts_.socketPath = agent_protocol::SocketPath();
    if (!opts_.service) opts_.service = agent_service::NewSystemctl();
  }

  std::pair<bool, std::string> Available() {
    // An agent that answers is available, whatever manages it.
    if (dialOnce()) return {true, ""};
    auto q = opts_.service->Query();
    if (!q) {
      if (Is(q.error(), std::errc::permission_denied)) return {false, ErrAgentAccessDenied().Text()};
      return {false, ErrAgentNotInstalled().Text()};
    }
    // Installed but not answering still counts as available, since dialPipe can start the service
    // on first use.
    if (q->installed) return {true, ""};
    return {false, ErrAgentNotInstalled().Text()};
  }

  Result<std::shared_ptr<Tunnel>> StartVPNTunnel(const std::string& id, const VPNSession& session) {
    const std::string tunnelId = makeTunnelID(id);
    // The parameters are built before validation so both use the same tunnelId; a bad session
    // fails before any connection is attempted.
    const auto params = sessionToParams(tunnelId, session);
    if (auto st = validateSession(tunnelId, session); !st) return Fail(st.error());
    if (auto st = ensureConn(); !st) return Fail(st.error());
    auto handle = std::make_shared<RemoteTunnel>(tunnelId, shared_from_this());
    {
      // Registered before the request goes out, so an event that overtakes
      // the response still finds it.
      std::lock_guard lock(mu_);
      tunnels_[tunnelId] = handle;
    }
    auto result = call(agent_protocol::op::kStartTunnel, agent_protocol::ToJson(params), opts_.startTimeout);
    if (!result) {
      std::lock_guard lock(mu_);
      const auto it = tunnels_.find(tunnelId);
      // Removed only if the entry is still this handle, because a tunnel_closed event or dropConn
      // may already have taken it out.
      if (it != tunnels_.end() && it->second == handle) tunnels_.erase(it);
      return Fail(result.error());
    }
    agent_protocol::StartTunnelResult started;
    // An unparsable result is only logged; the tunnel is still returned, with whatever interface
    // name was parsed, possibly empty.
    if (auto st = agent_protocol::FromJson(*result, started); !st)
      logger_.Warn("unparsable start_tunnel result", {{"error", st.error()}});
    handle->setInterfaceName(started.interfaceName);
    logger_.Info("Trusted connection started via agent",
                 {{"tunnelId", tunnelId}, {"iface", started.interfaceName}});
    return std::shared_ptr<Tunnel>(handle);
  }

  void Shutdown() {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(mu_);
      // shutdown_ makes every later ensureConn fail. The connection is shut outside mu_, and the
      // reader's dropConn takes mu_ itself.
      shutdown_ = true;
      c = conn_;
    }
    // The read loop then ends and drops the connection with every handle.
    if (c) c->Shutdown();
  }

  void stopTunnel(const std::string& id) {
    bool connected;
    {
      std::lock_guard lock(mu_);
      // The entry is erased first, so a later tunnel_closed event for this id finds nothing;
      // without a connection the agent is not asked at all.
      tunnels_.erase(id);
      connected = conn_ != nullptr;
    }
    if (!connected) return;
    auto r = call(agent_protocol::op::kStopTunnel, agent_protocol::ToJson(agent_protocol::StopTunnelParams{id}), opts_.stopTimeout);
    // Already ended on the agent's side: nothing to report.
    if (!r && !Is(r.error(), AgentOpCode(agent_protocol::code::kNotFound)))
      logger_.Warn("stop_tunnel failed", {{"tunnelId", id}, {"error", r.error()}});
  }

  // The tunnel's counters from the agent's status answer, which is asked
  // for at most once per `statusFresh` however many tunnels and callers ask.
  std::optional<UapiCounters> traffic(const std::string& id) {
    std::lock_guard lock(statusMu_);
    const auto now = Clock::now();
    // Figures are reused for statusFresh, e.g. with 1 s, ten Traffic calls within one second send
    // one status request. statusAt_ is set even when the call fails, so a failing agent is not
    // asked again until the window passes, and figures_ stays empty until then.
    if (!statusAt_ || now - *statusAt_ >= opts_.statusFresh) {
      figures_.clear();
      statusAt_ = now;
      // statusMu_ is held across the call, so concurrent askers wait for this answer instead of
      // sending their own.
      auto result = call(agent_protocol::op::kStatus, "", opts_.statusTimeout);
      agent_protocol::StatusResult status;
      if (!result) {
        logger_.Debug("agent status failed", {{"error", result.error()}});
      } else if (auto st = agent_protocol::FromJson(*result, status); !st) {
        logger_.Warn("unparsable status result", {{"error", st.error()}});
      } else {
        for (auto& t : status.tunnels) figures_[t.tunnelId] = t.figures;
      }
    }
    const auto it = figures_.find(id);
    if (it == figures_.end()) return std::nullopt;
    const auto& f = it->second;
    // lastHandshakeSec stays 0 when the agent reports a negative age; otherwise it is now minus
    // the age in Unix seconds, e.g. now 1000000 and age 30 give 999970.
    UapiCounters c{f.rxBytes, f.txBytes, 0};
    if (f.handshakeAgeSec >= 0)
      c.lastHandshakeSec =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
          f.handshakeAgeSec;
    return c;
  }

  std::vector<std::thread> TakeReaders() {
    std::lock_guard lock(mu_);
    // Moving out leaves readers_ empty, so each thread is handed out, and joined, only once.
    return std::move(readers_);
  }

 private:
  Status ensureConn() {
    std::lock_guard lock(mu_);
    // Dial, handshake and registration all run under mu_, so concurrent callers make at most one
    // connection and wait meanwhile, including through dialPipe's retries.
    if (shutdown_) return Fail(ErrManagerShutDown());
    if (conn_) return Ok();
    auto c = dialPipe();
    if (!c) return Fail(c.error());
    if (auto st = hello(**c); !st) {
      (*c)->Shutdown();
      return st;
    }
    conn_ = *c;
    // The thread holds shared_from_this, so AgentState outlives any reader that is still running.
    readers_.emplace_back([self = shared_from_this(), c = *c] { self->readLoop(c); });
    logger_.Info("connected to Caldrix Agent");
    return Ok();
  }

  // Connects and checks that root serves the socket before a word is sent.
  Result<std::shared_ptr<Conn>> dialOnce() {
    auto c = agent_protocol::Dial(opts_.socketPath, opts_.dialTimeout);
    if (!c) return c;
    auto peer = (*c)->Peer();
    if (!peer) return Fail(peer.error());
    // The peer's uid is checked before anything is written; a different uid fails with an EPERM
    // cause.
    if (peer->uid != opts_.serverUid)
      return Fail(Error::WithCause("the agent socket is served by uid " + std::to_string(peer->uid) +
                                       ", not by root",
                                   Error::FromErrno(EPERM)));
    return c;
  }

  Error notInstalledErr() const {
    // Outside dev the plain error is returned; in dev a hint is added while the plain error stays
    // the cause, so Is still matches it.
    if (envType_ != "dev") return ErrAgentNotInstalled();
    return Error::WithCause(ErrAgentNotInstalled().Text() +
                                " (dev: run the development build as root, or install the development agent "
                                "with `caldrix-agent service install -env dev`)",
                            ErrAgentNotInstalled());
  }

  Result<std::shared_ptr<Conn>> dialPipe() {
    auto c = dialOnce();
    if (c) return c;
    const Error& err = c.error();
    // No socket, or one left by an agent that is gone.
    if (Is(err, std::errc::no_such_file_or_directory) || Is(err, std::errc::connection_refused)) {
      auto q = opts_.service->Query();
      if (!q) {
        logger_.Warn("cannot query agent service", {{"error", q.error()}});
        return Fail(notInstalledErr());
      }
      if (!q->installed) return Fail(notInstalledErr());
      // A stopped service is started once; a running service that refused the dial is only given
      // time.
      if (!q->running) {
        logger_.Debug("agent service stopped, attempting self-heal start");
        if (auto st = opts_.service->Start(); !st) {
          logger_.Warn("self-heal start failed", {{"error", st.error()}});
          return Fail(ErrAgentNotRunning());
        }
      }
      // Sleeps before each retry until healWait runs out, e.g. a healWait of 5 s and a healRetry
      // of 250 ms allow about 20 dials.
      const auto deadline = Clock::now() + opts_.healWait;
      while (Clock::now() < deadline) {
        std::this_thread::sleep_for(opts_.healRetry);
        auto again = dialOnce();
        if (again) return again;
      }
      return Fail(ErrAgentNotRunning());
    }
    if (Is(err, std::errc::permission_denied)) return Fail(ErrAgentAccessDenied());
    return FailWrap("cannot connect to the Caldrix Agent", err);
  }

  Status hello(Conn& c) {
    const auto deadline = Clock::now() + opts_.helloTimeout;
    // Write and read share one deadline; a floor of 1 ms keeps an expired deadline a valid
    // timeout.
    const auto left = [&] {
      return std::max(std::chrono::milliseconds(1),
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    const Envelope req = agent_protocol::Request(
        0, agent_protocol::op::kHello,
        agent_protocol::ToJson(agent_protocol::HelloParams{agent_protocol::kProtocolVersion, clientVersion_}));
    if (auto st = c.WriteLine(agent_protocol::EncodeEnvelope(req), left()); !st) return Fail(HandshakeFailed(st.error()));
    auto line = c.ReadLine(left());
    if (!line) return Fail(HandshakeFailed(line.error()));
    if (!*line) return Fail(HandshakeFailed(Error::New("connection closed by the Caldrix Agent")));
    auto env = agent_protocol::DecodeEnvelope(**line);
    if (!env) return Fail(HandshakeFailed(Error::Wrap("bad response", env.error())));
    if (env->ok == true) {
      agent_protocol::HelloResult r;
      if (auto st = agent_protocol::FromJson(env->result, r); !st)
        return Fail(HandshakeFailed(Error::Wrap("bad result", st.error())));
      if (r.protocolVersion == agent_protocol::kProtocolVersion) return Ok();
      return Fail(VersionMismatch("client protocol " + std::to_string(agent_protocol::kProtocolVersion) +
                                  ", agent protocol " + std::to_string(r.protocolVersion) + " (agent " +
                                  r.agentVersion + ")"));
    }
    // The agent's own version-mismatch code becomes VersionMismatch, which keeps
    // ErrVersionMismatch as its cause.
    if (env->error && env->error->code == agent_protocol::code::kVersionMismatch)
      return Fail(VersionMismatch(env->error->message));
    return Fail(HandshakeFailed(Error::New(env->error ? env->error->message : "unknown error")));
  }

  Result<std::string> call(std::string_view op, std::string params, std::chrono::milliseconds timeout) {
    auto slot = std::make_shared<ResponseSlot>();
    std::shared_ptr<Conn> c;
    Status written;
    {
      // The write happens under the lock, which keeps lines whole and ids in order.
      std::lock_guard lock(mu_);
      // call never dials; with no connection the caller gets kLost at once.
      if (!conn_) return Fail(kLost);
      c = conn_;
      const std::uint64_t id = nextID_++;
      // The slot is registered before the write, so a response that readLoop reads right after the
      // write still finds it.
      pending_[id] = slot;
      written = c->WriteLine(agent_protocol::EncodeEnvelope(agent_protocol::Request(id, op, std::move(params))),
                             agent_protocol::kWriteDeadline);
    }
    if (!written) {
      // A failed write drops the whole connection: every other pending call gets Closed and every
      // live tunnel ends.
      dropConn(c, written.error());
      return FailWrap(kLost, written.error());
    }
    Envelope env;
    switch (slot->Wait(timeout, env)) {
      case ResponseSlot::Outcome::TimedOut: {
        const std::string waited = text::FormatDuration(timeout);
        // A timeout also drops the connection, so all other waiters and tunnels end with it.
        dropConn(c, Error::New(std::string(op) + " timed out after " + waited));
        return Fail("the Caldrix Agent did not answer (" + std::string(op) + ") within " + waited);
      }
      case ResponseSlot::Outcome::Closed: return Fail(kLost);
      case ResponseSlot::Outcome::Response: break;
    }
    if (env.ok == true) return env.result;
    // The agent's code becomes the cause through AgentOpCode, so callers can test for it with Is,
    // as stopTunnel does with not_found.
    if (env.error) return Fail(Error::WithCause(env.error->message, AgentOpCode(env.error->code)));
    return Fail("malformed response from the Caldrix Agent");
  }

  void readLoop(const std::shared_ptr<Conn>& c) {
    Error cause = Error::New("connection closed by the Caldrix Agent");
    for (;;) {
      // Blocks without a timeout; per Shutdown, shutting the connection down ends this loop.
      auto line = c->ReadLine();
      if (!line) {
        cause = line.error();
        break;
      }
      // An empty optional is a clean end of stream and keeps the default cause.
      if (!*line) break;
      auto env = agent_protocol::DecodeEnvelope(**line);
      if (!env) {
        logger_.Error("malformed message from agent", {{"error", env.error()}});
        // A bad line is logged and skipped; the connection stays up.
        continue;
      }
      if (env->type == agent_protocol::kTypeEvent) {
        handleEvent(*env);
      } else if (env->type == agent_protocol::kTypeResponse) {
        std::shared_ptr<ResponseSlot> slot;
        {
          std::lock_guard lock(mu_);
          const auto it = pending_.find(env->id);
          if (it != pending_.end()) {
            slot = it->second;
            // A response whose id is not pending is ignored.
            pending_.erase(it);
          }
        }
        if (slot) slot->Deliver(std::move(*env));
      }
    }
    // The loop passes its own connection, so dropConn does nothing if a newer connection has
    // replaced it.
    dropConn(c, cause);
  }

  void handleEvent(const Envelope& env) {
    if (env.event == agent_protocol::kEventTunnelClosed) return tunnelClosed(env);
    if (env.event == agent_protocol::kEventTunnelReconnecting || env.event == agent_protocol::kEventTunnelReconnected)
      return linkChanged(env);
    logger_.Debug("ignoring unknown agent event", {{"event", env.event}});
  }

  void linkChanged(const Envelope& env) {
    agent_protocol::TunnelLinkEvent ev;
    if (auto st = agent_protocol::FromJson(env.data, ev); !st) {
      logger_.Error("malformed link event", {{"event", env.event}, {"error", st.error()}});
      return;
    }
    std::shared_ptr<RemoteTunnel> t;
    {
      std::lock_guard lock(mu_);
      const auto it = tunnels_.find(ev.tunnelId);
      if (it == tunnels_.end()) return;
      t = it->second;
    }
    LinkStatus status;
    status.reconnecting = env.event == agent_protocol::kEventTunnelReconnecting;
    // A negative count is clamped before the unsigned cast, e.g. -1 gives 0 instead of a huge
    // number.
    status.reconnects = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ev.reconnects));
    status.lostBecause = ev.reason;
    if (status.reconnecting)
      logger_.Warn("Trusted connection stream lost, the agent redials", {{"tunnelId", ev.tunnelId}, {"reason", ev.reason}});
    else
      logger_.Info("Trusted connection stream back", {{"tunnelId", ev.tunnelId}, {"reconnects", status.reconnects}});
    // Called after mu_ is released; setLink takes only the tunnel's own lock.
    t->setLink(status);
  }

  void tunnelClosed(const Envelope& env) {
    agent_protocol::TunnelClosedEvent ev;
    if (auto st = agent_protocol::FromJson(env.data, ev); !st) {
      logger_.Error("malformed tunnel_closed event", {{"error", st.error()}});
      return;
    }
    std::shared_ptr<RemoteTunnel> t;
    {
      std::lock_guard lock(mu_);
      const auto it = tunnels_.find(ev.tunnelId);
      if (it == tunnels_.end()) return;
      t = it->second;
      // Erased before resolving, so later events and stopTunnel no longer find this id.
      tunnels_.erase(it);
    }
    logger_.Info("tunnel closed by agent", {{"tunnelId", ev.tunnelId}, {"reason", ev.reason}});
    // An empty message ends the tunnel with a reason and no error.
    t->resolve(ev.reason, ev.message.empty() ? std::nullopt : std::optional<Error>(Error::New(ev.message)));
  }

  void dropConn(const std::shared_ptr<Conn>& c, const Error& cause) {
    std::map<std::uint64_t, std::shared_ptr<ResponseSlot>> pending;
    std::map<std::string, std::shared_ptr<RemoteTunnel>> tunnels;
    {
      std::lock_guard lock(mu_);
      // A stale loop or a late failure never drops a newer connection.
      if (conn_ != c) return;
      conn_.reset();
      pending.swap(pending_);
      tunnels.swap(tunnels_);
    }
    // The shutdown and the notifications run outside mu_, after the maps have been taken out.
    c->Shutdown();
    for (auto& [id, slot] : pending) slot->Close();
    if (!pending.empty() || !tunnels.empty())
      logger_.Warn("lost connection to Caldrix Agent", {{"cause", cause},
                                                        {"pendingCalls", pending.size()},
                                                        {"liveTunnels", tunnels.size()}});
    // Each tunnel alive at the drop ends with agent_shutdown and kLost wrapping the cause; none is
    // carried over to a later connection.
    for (auto& [id, t] : tunnels) t->resolve(kReasonAgentShutdown, Error::Wrap(kLost, cause));
  }

  log::Logger logger_;
  std::string envType_;
  std::string clientVersion_;
  AgentOptions opts_;

  std::mutex mu_;
  // Null while disconnected; only ensureConn sets it and only dropConn clears it.
  std::shared_ptr<Conn> conn_;
  std::map<std::uint64_t, std::shared_ptr<ResponseSlot>> pending_;
  std::map<std::string, std::shared_ptr<RemoteTunnel>> tunnels_;
  std::uint64_t nextID_ = 1;
  bool shutdown_ = false;
  // One thread for each connection ever made; they are joined only in AgentManager's destructor.
  std::vector<std::thread> readers_;

  std::mutex statusMu_;  // one status call at a time; the figures it gave
  std::optional<Clock::time_point> statusAt_;
  std::map<std::string, agent_protocol::TunnelFigures> figures_;
};

// A tunnel that has ended reports no counters instead of asking the agent.
std::optional<UapiCounters> RemoteTunnel::Traffic() const {
  if (done_.IsClosed()) return std::nullopt;
  return m_->traffic(id_);
}

void RemoteTunnel::Close() {
  m_->stopTunnel(id_);
  // The end is recorded after the stop request, unless an earlier end, such as the agent's
  // tunnel_closed, has already set it.
  resolve(std::string(trusted::kReasonClientRequest), std::nullopt);
}

class AgentManager : public Manager {
 public:
  explicit AgentManager(std::shared_ptr<AgentState> state) : state_(std::move(state)) {}
  ~AgentManager() override {
    // Shutdown comes first so each reader's blocking read ends; only then are the threads joined.
    state_->Shutdown();
    for (auto& t : state_->TakeReaders()) t.join();
  }
  std::pair<bool, std::string> Available() override { return state_->Available(); }
  void Shutdown() override { state_->Shutdown(); }
  Result<std::shared_ptr<Tunnel>> StartVPNTunnel(const std::string& id, const VPNSession& session) override {
    return state_->StartVPNTunnel(id, session);
  }

 private:
  std::shared_ptr<AgentState> state_;
};

}  // namespace

std::unique_ptr<Manager> newAgentManager(log::Logger logger, std::string env, std::string clientVersion,
                                         AgentOptions options) {
  return std::make_unique<AgentManager>(
      std::make_shared<AgentState>(std::move(logger), std::move(env), std::move(clientVersion), std::move(options)));
}

}  // namespace caldrix::trusted
