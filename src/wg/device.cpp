/*
 * Builds a device and runs its configuration and lifecycle. Routing state (the peer list and the
 * allowed-IPs table) lives in an immutable snapshot behind routing_mu_. Readers take a shared_ptr
 * copy with Snapshot, and configuration edits a copy and swaps it in with Publish. IpcSet, IpcGet,
 * Up and Close serialise on config_mu_. Up opens the bind and starts one thread per receive
 * function, then the timer, TUN reader, optional sender, deliverer and handshake threads; Close
 * stops them all and leaves the device closed for good.
 */
#include <chrono>
#include <utility>

#include "core/thread_name.hpp"
#include "wg/device_impl.hpp"

namespace caldrix::wg {

Result<std::unique_ptr<Device>> CreateDevice(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                             log::Logger logger, DeviceOptions options) {
  if (!tun || !bind) return Fail("wg: a TUN device and a bind are required");
  return std::unique_ptr<Device>(new DeviceImpl(std::move(tun), std::move(bind), std::move(logger),
                                                std::move(options)));
}

Result<std::unique_ptr<Device>> Device::Create(std::shared_ptr<TunDevice> tun,
                                               std::shared_ptr<Bind> bind, log::Logger logger) {
  return CreateDevice(std::move(tun), std::move(bind), std::move(logger), DeviceOptions{});
}

DeviceImpl::DeviceImpl(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, log::Logger logger,
                       DeviceOptions options)
    : tun_(std::move(tun)),
      bind_(std::move(bind)),
      verbose_(logger.With({{"wg", "verbose"}})),
      errors_(logger.With({{"wg", "error"}})),
      opts_(std::move(options)),
      t_(opts_.timings),
      mtu_(static_cast<std::size_t>(std::max(tun_->Mtu(), 576))),
      checker_(opts_.timings.cookie_refresh_time) {
  routing_ = std::make_shared<const Routing>();
}

std::shared_ptr<const DeviceImpl::Routing> DeviceImpl::Snapshot() const {
  std::lock_guard lock(routing_mu_);
  return routing_;
}

void DeviceImpl::Publish(std::shared_ptr<const Routing> routing) {
  // old is declared before the lock, so the old snapshot is released after the lock is dropped,
  // outside the critical section.
  std::shared_ptr<const Routing> old;
  std::lock_guard lock(routing_mu_);
  old = std::exchange(routing_, std::move(routing));
}

DeviceImpl::~DeviceImpl() { Close(); }

PeerPtr DeviceImpl::FindPeer(const Key& public_key) const {
  const auto routing = Snapshot();
  // Linear scan of the current snapshot; returns nullptr when no peer has that key.
  for (const auto& p : routing->peers)
    if (p->public_key == public_key) return p;
  return nullptr;
}

void DeviceImpl::ForgetPeerState(Peer& peer) {
  // Every session and handshake key of the peer is dropped under the peer's own mutex.
  std::lock_guard lock(peer.mu);
  ReleaseHandshakeIndex(peer);
  peer.hs.Clear();
  DropKeypair(peer.current);
  DropKeypair(peer.previous);
  DropKeypair(peer.next);
  peer.staged.clear();
  peer.handshake_pending = false;
}

Status DeviceImpl::IpcSet(std::string_view config) {
  auto cfg = ParseConfig(config);
  if (!cfg) return FailWrap("wg: set", cfg.error());
  std::lock_guard lock(config_mu_);
  if (closed_) return Fail("wg: set: device closed");
  // Endpoints are the transport's to parse; all of them before any change.
  std::vector<ResolvedPeer> peers;
  for (const auto& p : cfg->peers) {
    ResolvedPeer r{&p, nullptr};
    if (p.endpoint) {
      auto ep = bind_->ParseEndpoint(*p.endpoint);
      if (!ep) return FailWrap("wg: set: invalid endpoint \"" + *p.endpoint + "\"", ep.error());
      r.endpoint = *ep;
    }
    peers.push_back(std::move(r));
  }
  if (cfg->fwmark) {
    if (auto s = bind_->SetMark(*cfg->fwmark); !s) return FailWrap("wg: set: fwmark", s.error());
  }
  auto applied = Apply(*cfg, peers);
  // A refused text leaves the transport's mark as it was, too.
  if (!applied && cfg->fwmark) (void)bind_->SetMark(fwmark_);
  return applied;
}

Status DeviceImpl::Apply(const DeviceConfig& cfg, const std::vector<ResolvedPeer>& resolved) {
  if (cfg.listen_port && *cfg.listen_port != listen_port_) {
    // While the device is down the port is only recorded; OpenBind uses it at Up.
    if (up_) {
      if (auto s = Rebind(*cfg.listen_port); !s) return FailWrap("wg: set: listen_port", s.error());
    } else {
      listen_port_ = *cfg.listen_port;
    }
  }
  if (cfg.fwmark) fwmark_ = *cfg.fwmark;
  auto current = Snapshot();
  // Copying the snapshot copies only peer pointers. Settings changed on an existing peer under its
  // mutex are seen at once, while list and table changes appear only at Publish.
  auto next = std::make_shared<Routing>(*current);

  if (cfg.private_key) {
    std::unique_lock id_lock(identity_mu_);
    // An all-zero private key clears the identity; an unchanged one (same public key) leaves
    // sessions alone.
    const bool clear = IsZero(cfg.private_key->bytes);
    const Key pub = clear ? Key{} : PublicKey(cfg.private_key->bytes);
    if (!have_identity_ || clear || pub != identity_.public_key) {
      identity_.private_key = *cfg.private_key;
      identity_.public_key = pub;
      have_identity_ = !clear;
      checker_.Init(pub);
      // The identity lock is released before the peers are locked one by one below.
      id_lock.unlock();
      // Sessions made with the old key are void.
      for (const auto& p : next->peers) ForgetPeerState(*p);
      // A peer cannot be ourselves.
      std::erase_if(next->peers, [&](const PeerPtr& p) {
        if (clear || p->public_key != pub) return false;
        next->table.RemovePeer(p.get());
        return true;
      });
    }
  }
  if (cfg.replace_peers) {
    for (const auto& p : next->peers) ForgetPeerState(*p);
    next->peers.clear();
    next->table = AllowedIps{};
  }

  std::vector<PeerPtr> keepalive_now;
  for (const auto& r : resolved) {
    const PeerConfig& pc = *r.config;
    auto it = std::find_if(next->peers.begin(), next->peers.end(),
                           [&](const PeerPtr& p) { return p->public_key == pc.public_key; });
    // Removing an unknown peer does nothing.
    if (pc.remove) {
      if (it != next->peers.end()) {
        ForgetPeerState(**it);
        next->table.RemovePeer(it->get());
        next->peers.erase(it);
      }
      continue;
    }
    {
      std::shared_lock id_lock(identity_mu_);
      // An entry for our own public key is skipped.
      if (have_identity_ && pc.public_key == identity_.public_key) continue;
    }
    PeerPtr peer;
    if (it == next->peers.end()) {
      // update_only never creates a peer.
      if (pc.update_only) continue;
      peer = std::make_shared<Peer>(pc.public_key, t_.cookie_refresh_time);
      next->peers.push_back(peer);
    } else {
      peer = *it;
    }
    bool start_keepalive = false;
    {
      std::lock_guard lock(peer->mu);
      if (pc.preshared_key) peer->psk = *pc.preshared_key;
      if (r.endpoint) peer->endpoint = r.endpoint;
      if (pc.persistent_keepalive) {
        // A keepalive is sent at once only when the interval goes from 0 to a positive value;
        // changing one positive value to another sends nothing.
        start_keepalive = *pc.persistent_keepalive > 0 && peer->keepalive_interval == 0;
        peer->keepalive_interval = *pc.persistent_keepalive;
      }
    }
    // Without replace_allowed_ips, the new prefixes add to the peer's existing ones. Insert takes
    // a prefix away from any other peer holding it.
    if (pc.replace_allowed_ips) next->table.RemovePeer(peer.get());
    for (const auto& prefix : pc.allowed_ips) next->table.Insert(prefix, peer);
    if (start_keepalive) keepalive_now.push_back(peer);
  }
  Publish(std::move(next));
  // A newly set keepalive starts the session at once, as the peer expects.
  if (up_)
    for (const auto& p : keepalive_now) SendKeepalive(p);
  return Ok();
}

namespace {

// key=hex line of a secret; the temporary text is wiped.
void SecretLine(std::string& out, std::string_view key, const Key& secret) {
  std::string hex = ToHex(secret);
  out.append(key).append("=").append(hex).append("\n");
  Wipe(hex.data(), hex.size());
}

}  // namespace

Result<std::string> DeviceImpl::IpcGet() {
  std::lock_guard lock(config_mu_);
  // One buffer, sized up front: the private key's text is never left behind
  // in a freed intermediate.
  std::string out;
  out.reserve(8192);
  const auto line = [&out](std::string_view key, const std::string& value) {
    out.append(key).append("=").append(value).append("\n");
  };
  {
    std::shared_lock id_lock(identity_mu_);
    if (have_identity_) SecretLine(out, "private_key", identity_.private_key.bytes);
  }
  if (listen_port_) line("listen_port", std::to_string(listen_port_));
  if (fwmark_) line("fwmark", std::to_string(fwmark_));
  const auto routing = Snapshot();
  for (const auto& p : routing->peers) {
    std::lock_guard peer_lock(p->mu);
    line("public_key", ToHex(p->public_key));
    // A zero preshared key counts as none and is not printed.
    if (!IsZero(p->psk.bytes)) SecretLine(out, "preshared_key", p->psk.bytes);
    line("protocol_version", "1");
    if (p->endpoint) line("endpoint", p->endpoint->DstToString());
    const auto ns = p->last_handshake_unix_ns.load();
    // The timestamp is split into seconds and nanoseconds: 3'250'000'000 ns gives sec 3 and nsec
    // 250000000.
    line("last_handshake_time_sec", std::to_string(ns / 1'000'000'000));
    line("last_handshake_time_nsec", std::to_string(ns % 1'000'000'000));
    line("tx_bytes", std::to_string(p->tx_bytes.load()));
    line("rx_bytes", std::to_string(p->rx_bytes.load()));
    line("persistent_keepalive_interval", std::to_string(p->keepalive_interval));
    for (const auto& prefix : routing->table.PrefixesOf(p.get())) line("allowed_ip", prefix.ToString());
  }
  // errno=0 ends the reply.
  out.append("errno=0\n");
  return out;
}

Status DeviceImpl::Up() {
  std::lock_guard lock(config_mu_);
  if (closed_) return Fail("wg: up: device closed");
  // A second Up does nothing.
  if (up_) return Ok();
  // Read before any engine thread starts; the bind's answer never changes.
  direct_send_ = bind_->QueuesSends();
  auto port = OpenBind(listen_port_);
  if (!port) return FailWrap("wg: up: open bind", port.error());
  listen_port_ = *port;
  up_ = true;
  const auto start = [this](const char* name, void (DeviceImpl::*loop)()) {
    threads_.emplace_back([this, name, loop] {
      NameThisThread(name);
      (this->*loop)();
    });
  };
  start("wg-timer", &DeviceImpl::TimerLoop);
  start("wg-tun-read", &DeviceImpl::TunReader);
  // When the bind does not queue sends, a dedicated sender thread handles the batches.
  if (!direct_send_) start("wg-send", &DeviceImpl::Sender);
  start("wg-deliver", &DeviceImpl::Deliverer);
  start("wg-handshake", &DeviceImpl::Handshaker);
  verbose_.Debug("wg: device up", {{"listen_port", listen_port_}, {"receivers", receivers_.size()}});
  const auto routing = Snapshot();
  for (const auto& p : routing->peers) {
    bool keepalive;
    {
      std::lock_guard peer_lock(p->mu);
      // The interval is read under the peer mutex, but the keepalive is sent after the mutex is
      // released.
      keepalive = p->keepalive_interval > 0;
    }
    if (keepalive) SendKeepalive(p);
  }
  return Ok();
}

Result<std::uint16_t> DeviceImpl::OpenBind(std::uint16_t port) {
  auto opened = bind_->Open(port);
  if (!opened) return Fail(opened.error());
  const auto start = [this](auto loop) {
    receivers_.emplace_back([loop = std::move(loop)] {
      NameThisThread("wg-receive");
      loop();
    });
  };
  for (auto& r : opened->receivers) start([this, r = std::move(r)] { Receiver(r); });
  for (auto& v : opened->viewers) start([this, v = std::move(v)] { ViewReceiver(v); });
  // The bind's reported port wins when it is non-zero, for example one the system chose for port
  // 0; otherwise the requested port is kept.
  return opened->port != 0 ? opened->port : port;
}

void DeviceImpl::CloseBind() {
  (void)bind_->Close();
  for (auto& t : receivers_) t.join();
  receivers_.clear();
}

// A new port while up: the old one is restored when the new one cannot be had.
Status DeviceImpl::Rebind(std::uint16_t port) {
  // rebinding_ stays true for the whole swap, during which no receive thread runs for a while.
  rebinding_ = true;
  CloseBind();
  auto opened = OpenBind(port);
  if (!opened) {
    // On failure the old port is reopened and listen_port_ is left unchanged. If even that fails,
    // the error is only logged and no receive thread remains.
    if (auto back = OpenBind(listen_port_); !back)
      errors_.Error("wg: transport lost: the former port cannot be opened again", {{"error", back.error()}});
  } else {
    listen_port_ = *opened;
  }
  rebinding_ = false;
  if (!opened) return Fail(opened.error());
  return Ok();
}

void DeviceImpl::Close() {
  std::lock_guard lock(config_mu_);
  // exchange makes a second Close, including the destructor's, return at once. closed_ is never
  // reset, so Up and IpcSet refuse afterwards.
  if (closed_.exchange(true)) return;
  // Closing the queues wakes the threads blocked on them.
  queue_.Close();
  rx_queue_.Close();
  hs_queue_.Close();
  {
    std::lock_guard timer_lock(timer_mu_);
    timer_cv_.notify_all();
  }
  // The bind and the TUN device are closed before the joins, so blocked receive and TUN-read calls
  // return and their loops can end.
  CloseBind();
  tun_->Close();
  for (auto& t : threads_) t.join();
  threads_.clear();
  up_ = false;
  const auto routing = Snapshot();
  // Sessions are dropped and an empty snapshot is published, so a later IpcGet shows no peers.
  for (const auto& p : routing->peers) ForgetPeerState(*p);
  Publish(std::make_shared<const Routing>());
  std::unique_lock id_lock(identity_mu_);
  // Assigning an empty SecretKey overwrites the private key bytes with zeros.
  identity_.private_key = SecretKey{};
  have_identity_ = false;
}

}  // namespace caldrix::wg
