/*
 * Serves one client connection of the agent: reads newline-delimited JSON envelopes, requires a
 * hello with the same protocol version first, then answers status, start, stop and agent-status
 * requests on the same connection. Started tunnels are kept in tunnels_ under tmu_, keyed by the
 * client's tunnel id; each has a LinkReports mailbox fed by the tunnel's link watcher and a
 * spawned task running watchTunnel that forwards link events and then reports the tunnel's own
 * end. The party that removes an entry from tunnels_ (a stop request, watchTunnel or cleanup on
 * disconnect) is the one that frees its interface slot. The Server supplies the idle timeout,
 * per-user start limits, interface slots, the tunnel starter and the task pool.
 */
#include "agent/conn_handler.hpp"

#include <thread>

#include "agent/server.hpp"
#include "core/text.hpp"
#include "trusted/linux/iface_config.hpp"
#include "trusted/start_params.hpp"
#include "agent_protocol/quote.hpp"
#include "agent_protocol/validate.hpp"

namespace caldrix::agent {
namespace {

namespace code = agent_protocol::code;

// Returned for any DialFailed error whatever its cause; the real error goes only to the log.
constexpr std::string_view kDialFailedText = "trusted: dial downstream: the tunnel server could not be reached";

// The event's reason and message for a tunnel that ended on its own.
std::pair<std::string, std::string> ClosedEventText(const std::string& reason,
                                                    const std::optional<Error>& err) {
  // The reason defaults to transport error; only kReasonExpired is passed through. An unrecognised
  // reason with no error gives kReasonTransportError and an empty message, and with error E gives
  // the message E alone.
  std::string eventReason(trusted::kReasonTransportError), message;
  if (reason == trusted::kReasonExpired) {
    eventReason = trusted::kReasonExpired;
    message = "Trusted connection TTL expired";
  } else if (reason == trusted::kReasonTransportError) {
    message = "Trusted connection transport to the server died";
  }
  if (err) message = message.empty() ? err->Text() : message + ": " + err->Text();
  return {eventReason, message};
}

// What the tunnel carried and its stream's state, for both status answers.
agent_protocol::TunnelFigures Figures(const trusted::Tunnel& tunnel, std::chrono::system_clock::time_point now) {
  agent_protocol::TunnelFigures f;
  // With no traffic counters the byte figures keep their defaults.
  if (const auto c = tunnel.Traffic()) {
    f.rxBytes = c->rxBytes;
    f.txBytes = c->txBytes;
    // A zero handshake time means none was recorded, so no age is set; with now at 1000 s since
    // the epoch and the last handshake at 970, the age is 30.
    if (c->lastHandshakeSec > 0)
      f.handshakeAgeSec =
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - c->lastHandshakeSec;
  }
  const trusted::LinkStatus link = tunnel.Link();
  f.reconnects = static_cast<std::int64_t>(link.reconnects);
  f.reconnecting = link.reconnecting;
  return f;
}

}  // namespace

ConnHandler::ConnHandler(Server& srv, std::shared_ptr<agent_protocol::Conn> conn, log::Logger logger,
                         agent_protocol::PeerCred peer)
    : srv_(srv), conn_(std::move(conn)), logger_(std::move(logger)), peer_(peer) {}

void ConnHandler::serve() {
  logger_.Info("client connected");
  for (;;) {
    // Before the hello the wait is kHelloDeadline; after it, the server's idle timeout.
    auto line = conn_->ReadLine(helloDone_ ? srv_.idleTimeout()
                                           : std::chrono::duration_cast<std::chrono::milliseconds>(kHelloDeadline));
    // After the hello, a timeout with tunnels running just keeps reading; without tunnels the
    // connection is closed.
    if (!line && helloDone_ && Is(line.error(), std::errc::timed_out)) {
      // Quiet is fine while tunnels run: the connection is what keeps them.
      if (hasTunnels()) continue;
      logger_.Info("idle connection without tunnels, closing", {{"idleFor", srv_.idleTimeout()}});
      break;
    }
    // Every other read failure ends the loop; a read that failed because this side shut the
    // connection down is not logged.
    if (!line) {
      if (!helloDone_ && Is(line.error(), std::errc::timed_out)) {
        logger_.Warn("no hello in time, dropping connection");
      } else if (Is(line.error(), agent_protocol::LineTooLong())) {
        logger_.Warn("oversized request line, dropping connection");
      } else if (!conn_->WasShutdown()) {
        logger_.Debug("connection read ended", {{"error", line.error()}});
      }
      break;
    }
    // A read that succeeded without a line ends the loop without logging.
    if (!*line) break;
    auto env = agent_protocol::DecodeEnvelope(**line);
    if (!env) {
      // No id could be read, so the error carries id 0, and the connection is closed.
      respondErr(0, code::kInvalidRequest, "malformed JSON: " + env.error().Text());
      break;
    }
    if (env->type != agent_protocol::kTypeRequest) {
      respondErr(env->id, code::kInvalidRequest, "only request messages are accepted");
      break;
    }
    // handleRequest returns false only on a failed hello or a request sent before the hello.
    if (!handleRequest(*env)) break;
  }
  // Runs on every way out of the loop, so this connection's tunnels never outlive it.
  cleanup();
}

bool ConnHandler::handleRequest(const agent_protocol::Envelope& env) {
  // Anything before the hello is answered with an error and ends the connection.
  if (!helloDone_ && env.op != agent_protocol::op::kHello) {
    respondErr(env.id, code::kInvalidRequest, "hello must be the first request");
    return false;
  }
  // A second hello is handled again; a mismatched version then closes the connection as the first
  // one would.
  if (env.op == agent_protocol::op::kHello) return handleHello(env);
  if (env.op == agent_protocol::op::kStatus) handleStatus(env);
  else if (env.op == agent_protocol::op::kStopTunnel) handleStopTunnel(env);
  else if (env.op == agent_protocol::op::kStartTunnel) handleStartTunnel(env);
  else if (env.op == agent_protocol::op::kAgentStatus) handleAgentStatus(env);
  else respondErr(env.id, code::kInvalidRequest, "unknown op " + agent_protocol::Quote(env.op));
  return true;
}

bool ConnHandler::handleHello(const agent_protocol::Envelope& env) {
  agent_protocol::HelloParams p;
  if (auto st = agent_protocol::FromJson(env.params, p); !st) {
    respondErr(env.id, code::kInvalidRequest, "bad hello params: " + st.error().Text());
    return false;
  }
  // Only an exact match is accepted; there is no range of compatible versions.
  if (p.protocolVersion == agent_protocol::kProtocolVersion) {
    helloDone_ = true;
    logger_.Info("handshake completed", {{"clientVersion", p.clientVersion}});
    respondOK(env.id, agent_protocol::ToJson(agent_protocol::HelloResult{agent_protocol::kProtocolVersion, srv_.version()}));
    return true;
  }
  logger_.Warn("protocol version mismatch", {{"agent", agent_protocol::kProtocolVersion},
                                             {"client", p.protocolVersion},
                                             {"clientVersion", p.clientVersion}});
  // The mismatch reply is followed by closing the connection.
  respondErr(env.id, code::kVersionMismatch,
             "agent protocol " + std::to_string(agent_protocol::kProtocolVersion) + ", client requested " +
                 std::to_string(p.protocolVersion) +
                 "; restart the application or reinstall Caldrix Client");
  return false;
}

void ConnHandler::handleStartTunnel(const agent_protocol::Envelope& env) {
  agent_protocol::StartTunnelParams p;
  if (auto st = agent_protocol::FromJson(env.params, p); !st) {
    respondErr(env.id, code::kInvalidRequest, "bad start_tunnel params: " + st.error().Text());
    return;
  }
  // Keys and the session key never reach a log.
  const log::Logger lg = logger_.With({{"tunnelId", p.tunnelId},
                                       {"serverAddr", p.serverAddr},
                                       {"assignedIp", p.assignedIp},
                                       {"allowedIps", log::StringList(p.allowedIps)},
                                       {"expiresAt", p.expiresAt}});
  // An ordinary user's bucket is the user's, so reconnecting refills
  // nothing; each of root's connections keeps its own, as root can stop the
  // agent anyway.
  const auto now = StartBucket::Clock::now();
  // A positive wait means no token was available and the start is refused; this is checked before
  // validation and slot allocation.
  const auto wait = peer_.uid == 0 ? rootBucket_.takeStartToken(now) : srv_.takeStartToken(peer_.uid, now);
  if (wait.count() > 0) {
    lg.Warn("start_tunnel rate limited", {{"retryIn", wait}});
    // Rounded to whole milliseconds for the message, so a wait of 1234567 µs reads as 1235 ms.
    const auto rounded = std::chrono::round<std::chrono::milliseconds>(wait);
    respondErr(env.id, code::kRateLimited, "too many tunnel starts, retry in " + text::FormatDuration(rounded));
    return;
  }
  if (auto st = agent_protocol::ValidateStartTunnel(&p); !st) {
    lg.Warn("start_tunnel validation failed", {{"error", st.error()}});
    respondErr(env.id, code::kValidationFailed, st.error().Text());
    return;
  }
  auto parsed = trusted::paramsToSession(p);
  if (!parsed) {
    respondErr(env.id, code::kValidationFailed, parsed.error().Text());
    return;
  }
  {
    std::lock_guard lock(tmu_);
    // Ids are only checked against this connection's tunnels; another connection may use the same
    // id.
    if (tunnels_.contains(p.tunnelId)) {
      respondErr(env.id, code::kValidationFailed, "tunnelId " + agent_protocol::Quote(p.tunnelId) + " already in use");
      return;
    }
  }
  // Slots are allocated per uid; when none is free the request gets kTunnelLimit.
  auto slot = srv_.allocIface(peer_.uid);
  if (!slot) {
    lg.Warn("start_tunnel rejected, no free slots");
    respondErr(env.id, code::kTunnelLimit, slot.error().Text());
    return;
  }
  const auto [idx, iface] = *slot;
  const auto expiry = agent_protocol::ParseExpiry(p.expiresAt);
  lg.Debug("starting tunnel", {{"iface", iface}});
  trusted::VPNSession session = std::move(*parsed);
  session.InterfaceName = iface;
  // An ordinary user's tunnel routes that user's traffic and nobody else's.
  // Root's keeps the main table: root decides the machine's routing anyway.
  if (peer_.uid != 0) session.Routing = trusted::UserRouting{peer_.uid, trusted::UserTableForSlot(idx)};
  // On failure the slot is freed here, as no entry holds it yet.
  auto tunnel = srv_.starter()(session);
  if (!tunnel) {
    srv_.freeIface(idx);
    lg.Error("tunnel start failed", {{"error", tunnel.error()}});
    // Whether a port is open, closed or filtered is not the caller's to
    // learn: every failed dial reads the same; the log keeps the details.
    respondErr(env.id, code::kTunnelStartFailed,
               Is(tunnel.error(), trusted::DialFailed()) ? std::string(kDialFailedText) : tunnel.error().Text());
    return;
  }
  auto entry = std::make_shared<TunnelEntry>(TunnelEntry{
      p.tunnelId, *tunnel, idx, iface, p.serverAddr, p.assignedIp,
      agent_protocol::InLocalZone(std::chrono::system_clock::now()), *expiry});
  {
    std::lock_guard lock(tmu_);
    // Published before the watchers are attached, so owns() already recognises the entry when the
    // first report comes in.
    tunnels_[p.tunnelId] = entry;
  }
  // The watcher captures only the mailbox, not the entry or this handler, so it keeps neither
  // alive.
  entry->tunnel->WatchLink([links = entry->links](const trusted::LinkStatus& link) { links->Post(link); });
  // A loss between the start and the watch would otherwise go unreported.
  if (const trusted::LinkStatus current = entry->tunnel->Link(); current.reconnecting || current.reconnects > 0) {
    entry->links->Post(current);
  }
  // When the tunnel ends, End lets watchTunnel's loop drain the last report and stop.
  entry->tunnel->DoneSignal().AsyncWait([links = entry->links](boost::system::error_code) { links->End(); });
  // The captured shared_from_this keeps the handler alive while watchTunnel runs, even after serve
  // has returned.
  srv_.tasks().Spawn([self = shared_from_this(), entry] { self->watchTunnel(entry); });
  lg.Info("tunnel started", {{"iface", iface}});
  respondOK(env.id, agent_protocol::ToJson(agent_protocol::StartTunnelResult{p.tunnelId, iface, p.expiresAt}));
}

void ConnHandler::watchTunnel(const std::shared_ptr<TunnelEntry>& entry) {
  // Its link changes come first, in order; the reports end once the tunnel did.
  while (const auto link = entry->links->Next()) reportLink(*entry, *link);
  // The links have ended, but waiting on DoneSignal makes sure CloseReason is read only after the
  // tunnel is done.
  entry->tunnel->DoneSignal().Wait();
  const auto [reason, err] = entry->tunnel->CloseReason();
  {
    std::lock_guard lock(tmu_);
    const auto it = tunnels_.find(entry->id);
    // Stopped on request or taken by the clean-up: that party frees the slot.
    if (it == tunnels_.end() || it->second != entry) return;
    tunnels_.erase(it);
  }
  // Freed outside tmu_, after this task removed the entry itself.
  srv_.freeIface(entry->ifaceIdx);
  const auto [eventReason, message] = ClosedEventText(reason, err);
  logger_.Info("tunnel ended", {{"tunnelId", entry->id}, {"reason", reason}});
  // Only tunnels that ended on their own get a tunnel_closed event; stopped or cleaned-up ones
  // were removed before this point.
  sendEvent(agent_protocol::kEventTunnelClosed,
            agent_protocol::ToJson(agent_protocol::TunnelClosedEvent{entry->id, eventReason, message}));
}

void ConnHandler::reportLink(const TunnelEntry& entry, const trusted::LinkStatus& link) {
  // A tunnel stopped on request is no longer the client's to hear of.
  if (!owns(entry)) return;
  // The reason is filled only while reconnecting; a reconnected event carries an empty reason.
  agent_protocol::TunnelLinkEvent ev{entry.id, "", static_cast<std::int64_t>(link.reconnects)};
  if (link.reconnecting) ev.reason = link.lostBecause;
  sendEvent(link.reconnecting ? agent_protocol::kEventTunnelReconnecting : agent_protocol::kEventTunnelReconnected,
            agent_protocol::ToJson(ev));
}

bool ConnHandler::owns(const TunnelEntry& entry) {
  std::lock_guard lock(tmu_);
  const auto it = tunnels_.find(entry.id);
  // Compares the entry's address too, so a new tunnel started under a stopped tunnel's id does not
  // get the old one's reports.
  return it != tunnels_.end() && it->second.get() == &entry;
}

// Copies the entries under the lock so callers can query the tunnels without holding tmu_.
std::vector<std::shared_ptr<TunnelEntry>> ConnHandler::entries() {
  std::vector<std::shared_ptr<TunnelEntry>> out;
  std::lock_guard lock(tmu_);
  for (const auto& [id, e] : tunnels_) out.push_back(e);
  return out;
}

bool ConnHandler::hasTunnels() {
  std::lock_guard lock(tmu_);
  return !tunnels_.empty();
}

// The caller that takes an entry becomes the one that must close its tunnel and free its slot.
std::shared_ptr<TunnelEntry> ConnHandler::takeTunnel(const std::string& id) {
  std::lock_guard lock(tmu_);
  const auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return nullptr;
  auto entry = it->second;
  tunnels_.erase(it);
  return entry;
}

void ConnHandler::handleStopTunnel(const agent_protocol::Envelope& env) {
  agent_protocol::StopTunnelParams p;
  if (auto st = agent_protocol::FromJson(env.params, p); !st) {
    respondErr(env.id, code::kInvalidRequest, "bad stop_tunnel params: " + st.error().Text());
    return;
  }
  auto entry = takeTunnel(p.tunnelId);
  if (!entry) {
    respondErr(env.id, code::kNotFound, "tunnel " + agent_protocol::Quote(p.tunnelId) + " not found");
    return;
  }
  logger_.Info("stopping tunnel on request", {{"tunnelId", entry->id}, {"iface", entry->ifaceName}});
  // Removed before closing, so the watchTunnel task finds it gone, sends no event and leaves the
  // slot to this call.
  entry->tunnel->Close();
  srv_.freeIface(entry->ifaceIdx);
  // Success carries an empty JSON object.
  respondOK(env.id, "{}");
}

void ConnHandler::handleStatus(const agent_protocol::Envelope& env) {
  agent_protocol::StatusResult result;
  // The counters are read outside the lock: the engines answer in their own time.
  const auto now = std::chrono::system_clock::now();
  for (const auto& e : entries()) {
    result.tunnels.push_back(agent_protocol::TunnelStatus{e->id, e->ifaceName, e->server, e->assigned,
                                                  agent_protocol::FormatRFC3339(e->startedAt),
                                                  agent_protocol::FormatRFC3339(e->expiresAt),
                                                  Figures(*e->tunnel, now)});
  }
  respondOK(env.id, agent_protocol::ToJson(result));
}

void ConnHandler::handleAgentStatus(const agent_protocol::Envelope& env) {
  // Other users' connections are none of a user's business.
  if (peer_.uid != 0) {
    respondErr(env.id, code::kInvalidRequest, "agent_status is answered for root only");
    return;
  }
  respondOK(env.id, agent_protocol::ToJson(srv_.Snapshot()));
}

// Like the status answer, but with the owner's uid and pid and each tunnel's slot number.
agent_protocol::AdminConnection ConnHandler::snapshot() {
  agent_protocol::AdminConnection out;
  out.uid = peer_.uid;
  out.pid = peer_.pid;
  const auto now = std::chrono::system_clock::now();
  for (const auto& e : entries()) {
    agent_protocol::AdminTunnel t;
    t.tunnelId = e->id;
    t.slot = e->ifaceIdx;
    t.interfaceName = e->ifaceName;
    t.serverAddr = e->server;
    t.startedAt = agent_protocol::FormatRFC3339(e->startedAt);
    t.expiresAt = agent_protocol::FormatRFC3339(e->expiresAt);
    t.figures = Figures(*e->tunnel, now);
    out.tunnels.push_back(std::move(t));
  }
  return out;
}

void ConnHandler::cleanup() {
  // The connection is shut down and removed from the server before its tunnels are taken.
  conn_->Shutdown();
  srv_.removeConn(this);
  std::map<std::string, std::shared_ptr<TunnelEntry>> taken;
  {
    std::lock_guard lock(tmu_);
    // The swap leaves tunnels_ empty under the lock, so any watchTunnel that finishes now finds
    // its entry gone and leaves the slot to this loop.
    taken.swap(tunnels_);
  }
  for (const auto& [id, e] : taken) {
    logger_.Debug("tearing down tunnel", {{"tunnelId", id}, {"iface", e->ifaceName}});
    e->tunnel->Close();
    srv_.freeIface(e->ifaceIdx);
    // Its end, for the administrator's journal too.
    logger_.Info("tunnel ended", {{"tunnelId", id}, {"reason", "connection closed"}});
  }
  logger_.Info("client disconnected", {{"tunnelsClosed", taken.size()}});
}

Status ConnHandler::writeEnvelope(const agent_protocol::Envelope& env) {
  auto st = conn_->WriteLine(agent_protocol::EncodeEnvelope(env), agent_protocol::kWriteDeadline);
  // A reply that cannot be delivered ends the connection instead.
  if (!st) conn_->Shutdown();
  return st;
}

void ConnHandler::respondOK(std::uint64_t id, std::string result) {
  // The write status is dropped; a failed write has already shut the connection down.
  writeEnvelope(agent_protocol::ResponseOK(id, std::move(result)));
}

void ConnHandler::respondErr(std::uint64_t id, std::string_view c, std::string message) {
  writeEnvelope(agent_protocol::ResponseErr(id, c, std::move(message)));
}

void ConnHandler::sendEvent(std::string_view name, std::string data) {
  writeEnvelope(agent_protocol::Event(name, std::move(data)));
}

}  // namespace caldrix::agent
