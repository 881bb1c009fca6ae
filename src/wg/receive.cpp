/*
 * Receiver threads fill rx_queue_ slots from the bind, either reading into slot buffers (Receiver)
 * or decrypting transport messages straight from borrowed views (ViewReceiver). The Deliverer
 * thread takes whole batches, dispatches each datagram by type, collects inner packets in
 * rx.to_tun and writes them to the TUN adapter in one call before releasing the slots. Handshake
 * messages are copied into hs_queue_ and handled on the Handshaker thread, which checks MACs,
 * answers with cookies under load and builds keypairs. Transport packets must pass the replay
 * window and carry an inner source routed to the sending peer, and they may confirm a pending
 * session.
 */
#include <chrono>
#include <cstring>
#include <utility>

#include "wg/device_impl.hpp"

namespace caldrix::wg {
namespace {

// Wall-clock nanoseconds since the Unix epoch, stored in last_handshake_unix_ns for reporting.
std::int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns a Clock time into a plain integer so it can be kept in the atomic under_load_until_.
std::int64_t SteadyNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The length the inner IP header claims, or 0 when the packet is not a
// well-formed IPv4/IPv6 packet that fits.
std::size_t InnerLength(std::span<const std::uint8_t> p) {
  if (p.empty()) return 0;
  const int version = p[0] >> 4;
  std::size_t len = 0;
  if (version == 4 && p.size() >= 20) {
    // The IPv4 total length covers header and payload; a value below 20 cannot even cover the
    // minimum header. For example, bytes 0x05 0xDC give 1500.
    len = std::size_t(p[2]) << 8 | p[3];
    if (len < 20) return 0;
  } else if (version == 6 && p.size() >= 40) {
    // The IPv6 payload length leaves out the 40-byte fixed header, so it is added: a payload
    // length of 1460 gives 1500.
    len = 40 + (std::size_t(p[4]) << 8 | p[5]);
  } else {
    return 0;
  }
  // A shorter claim cuts off trailing bytes such as the sender's padding, while a claim longer
  // than the data rejects the packet.
  return len <= p.size() ? len : 0;
}

bool IsTransport(std::span<const std::uint8_t> msg) {
  // Only the type and the minimum size are checked here; whether the receiver index names a live
  // session is checked later in FindSession.
  return msg.size() >= kTransportMinSize && LoadLe32(msg.data()) == kMessageTransport;
}

}  // namespace

std::size_t DeviceImpl::ReceiveBatch() const {
  // The bind's batch size is raised to at least one, so a zero or negative report still reads one
  // datagram per call.
  return static_cast<std::size_t>(std::max(1, bind_->BatchSize()));
}

void DeviceImpl::ReceiveLoop(const FillSlots& fill) {
  // A nullptr entry marks a position that refill must still acquire a slot for.
  std::vector<PacketQueue::Slot*> slots(ReceiveBatch(), nullptr);
  const auto refill = [&] {
    for (auto*& slot : slots) {
      // Acquire only returns nullptr once the queue is closed; slots already held stay in the
      // vector and are abandoned after the loop.
      if (!slot) slot = rx_queue_.Acquire();
      if (!slot) return false;
    }
    return true;
  };
  // Slots not filled by the last call are offered again.
  while (!closed_ && refill()) {
    // fill must place its results in the first *got slots, packed in order; only those are pushed
    // and nulled, and the rest are offered again on the next call.
    auto got = fill(slots);
    if (!got) {
      // Failures while closing or rebinding are expected, so they end the receiver without an
      // error report.
      if (!closed_ && !rebinding_) errors_.Error("wg: receive failed, receiver stops", {{"error", got.error()}});
      break;
    }
    rx_queue_.PushAll(std::span(slots).first(*got));
    std::fill_n(slots.begin(), *got, nullptr);
  }
  // Any slot still held on exit goes back to the free list, so closing never strands slots.
  for (auto* s : slots)
    if (s) rx_queue_.Abandon(s);
}

void DeviceImpl::Receiver(ReceiveFunc receive) {
  const std::size_t batch = ReceiveBatch();
  std::vector<std::span<std::uint8_t>> bufs(batch);
  std::vector<std::size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  ReceiveLoop([&](std::span<PacketQueue::Slot*> slots) -> Result<std::size_t> {
    // refill has made every entry non-null; each read is capped at kMaxMessageSize even when a
    // slot is larger.
    for (std::size_t i = 0; i < batch; ++i) bufs[i] = slots[i]->Buffer().first(kMaxMessageSize);
    auto n = receive(bufs, sizes, eps);
    if (!n) return n;
    // A count beyond the buffers given is clamped so slots past the batch are never touched.
    const std::size_t got = std::min(*n, batch);
    for (std::size_t i = 0; i < got; ++i) {
      slots[i]->len = std::min(sizes[i], kMaxMessageSize);
      slots[i]->ep = std::move(eps[i]);
      // These bytes are still encrypted, so the Deliverer must open transport messages itself.
      slots[i]->opened = false;
    }
    return got;
  });
}

void DeviceImpl::ViewReceiver(ViewFunc receive) {
  const std::size_t batch = ReceiveBatch();
  std::vector<std::span<const std::uint8_t>> views(batch);
  std::vector<EndpointPtr> eps(batch);
  // opener caches the looked-up session across the messages of one batch, as the Deliverer's
  // RxBatch does.
  RxBatch opener;
  ReceiveLoop([&](std::span<PacketQueue::Slot*> slots) -> Result<std::size_t> {
    auto n = receive(views, eps);
    if (!n) return n;
    std::size_t got = 0;
    opener.now = Now();
    for (std::size_t i = 0; i < std::min(*n, batch); ++i) {
      const auto msg = views[i];
      // A skipped view takes no slot, so got can end below *n while the filled slots stay packed
      // at the front.
      if (msg.size() > kMaxMessageSize) continue;  // cannot be a message of ours
      auto& slot = *slots[got++];
      slot.ep = std::move(eps[i]);
      slot.len = msg.size();
      slot.opened = IsTransport(msg);
      // Transport messages are decrypted on this receiver thread straight from the view into the
      // slot; all other types are copied raw for the Deliverer.
      if (!slot.opened) {
        std::memcpy(slot.data.get(), msg.data(), msg.size());
      } else if (!OpenTransport(msg, slot.Buffer(), opener)) {
        // Dropped now rather than tried twice.
        slot.len = 0;
        // With len 0, HandleDatagram returns at its size check, so the slot is released without
        // further work.
        slot.opened = false;
      }
    }
    // The cached session is cleared so no keypair reference is held while the next receive blocks.
    opener.entry = {};
    return got;
  });
}

void DeviceImpl::Deliverer() {
  std::vector<PacketQueue::Slot*> batch;
  // Decrypted packets point into their slots; the adapter gets them in one
  // call, where it may merge a flow's segments.
  RxBatch rx;
  while (rx_queue_.TakeAll(batch)) {
    // One time and one routing snapshot serve the whole batch.
    rx.now = Now();
    rx.routing = Snapshot();
    for (auto* s : batch) {
      rx.opened = s->opened;
      // When opened is set, HandleTransport skips decryption but still applies the replay check
      // and the source routing check.
      HandleDatagram(std::span(s->data.get(), s->len), s->ep, rx);
    }
    if (!rx.to_tun.empty()) {
      // The to_tun spans point into slot buffers, so they are written before Release hands those
      // slots back for reuse.
      if (auto st = tun_->WriteBatch(rx.to_tun); !st && !closed_)
        verbose_.Debug("wg: TUN write failed", {{"error", st.error()}});
      rx.to_tun.clear();
    }
    // Release also empties batch, ready for the next TakeAll.
    rx_queue_.Release(batch);
    // Nothing of this batch outlives it while the next is awaited.
    rx.entry = {};
    rx.routing.reset();
  }
}

// Called with peer.mu held.
void DeviceImpl::NoteReceived(Peer& peer, const EndpointPtr& from, bool data, Clock::time_point now) {
  // A null endpoint keeps the stored one. Any received message clears the new-handshake timer, and
  // a data packet starts the keepalive timer if it is not already running.
  if (from) peer.endpoint = from;  // the peer may roam
  peer.new_handshake_due_since = {};
  peer.last_traversal = now;
  if (data && peer.keepalive_due_since == Clock::time_point{}) peer.keepalive_due_since = now;
}

bool DeviceImpl::UnderLoad() {
  // under_load_until_ is a SteadyNanos deadline that the Handshaker extends whenever a large batch
  // arrives.
  return opts_.force_under_load || SteadyNanos(Now()) < under_load_until_.load();
}

void DeviceImpl::HandleDatagram(std::span<std::uint8_t> msg, const EndpointPtr& from, RxBatch& rx) {
  // Too short to hold the 32-bit type field.
  if (msg.size() < 4) return;
  if (IsTransport(msg)) return HandleTransport(msg, from, rx);
  const std::uint32_t type = LoadLe32(msg.data());
  // Each message type is accepted only at its exact size; anything else is dropped here.
  if (type == kMessageCookieReply && msg.size() == kCookieReplySize) return HandleCookieReply(msg);
  const bool init = type == kMessageInitiation && msg.size() == kInitiationSize;
  const bool resp = type == kMessageResponse && msg.size() == kResponseSize;
  if (!init && !resp) return;
  // Handshakes wait in their own bounded queue so data never waits behind
  // their DH work; when it is full, more are dropped.
  auto* slot = hs_queue_.TryAcquire();
  // With every handshake slot in flight, the message is dropped so this delivery thread never
  // blocks.
  if (!slot) return;
  std::memcpy(slot->data.get(), msg.data(), msg.size());
  slot->len = msg.size();
  slot->ep = from;
  hs_queue_.Push(slot);
}

void DeviceImpl::Handshaker() {
  std::vector<PacketQueue::Slot*> batch;
  // TakeAll yields everything queued since the last pass; once a batch reaches
  // handshake_load_threshold, under_load_until_ is set to one second past now, and each such batch
  // pushes the deadline further.
  while (hs_queue_.TakeAll(batch)) {
    // A long queue means a flood: senders must show cookies for a while.
    if (batch.size() >= static_cast<std::size_t>(opts_.handshake_load_threshold))
      under_load_until_ = SteadyNanos(Now()) + 1'000'000'000;
    for (auto* s : batch) HandleHandshake(std::span<const std::uint8_t>(s->data.get(), s->len), s->ep);
    hs_queue_.Release(batch);
  }
}

void DeviceImpl::HandleHandshake(std::span<const std::uint8_t> msg, const EndpointPtr& from) {
  {
    // The checker's keys change with the private key.
    std::shared_lock id_lock(identity_mu_);
    // mac1 is checked on every handshake message, and a message that fails is dropped silently.
    if (!checker_.CheckMac1(msg)) return;
    if (UnderLoad()) {
      // The cookie is bound to the sender's address bytes, which are empty when the endpoint is
      // unknown.
      const auto source = from ? from->DstToBytes() : std::vector<std::uint8_t>{};
      if (!checker_.CheckMac2(msg, source)) {
        // Make the sender prove it owns its address before any DH is spent.
        std::array<std::uint8_t, kCookieReplySize> reply;
        // CreateReply is given the 32-bit value at offset 4 of the message together with the
        // source bytes.
        checker_.CreateReply(msg, LoadLe32(msg.data() + 4), source, reply);
        // The identity lock is dropped before the send so a blocking send does not hold off
        // private key changes; the reply is already built.
        id_lock.unlock();
        const std::span<const std::uint8_t> datagrams[] = {reply};
        (void)bind_->Send(datagrams, from);
        return;
      }
      // Even proven addresses get a bounded share of the handshake work.
      if (!limiter_.Allow(from ? from->DstIP() : std::string(), Now())) return;
    }
  }
  // HandleDatagram let only initiations and responses into hs_queue_, so anything that is not an
  // initiation is a response.
  if (LoadLe32(msg.data()) == kMessageInitiation) return HandleInitiation(msg, from);
  HandleResponse(msg, from);
}

bool DeviceImpl::FindSession(std::span<const std::uint8_t> msg, RxBatch& rx) {
  const std::uint32_t index = LoadLe32(msg.data() + data_off::kReceiver);
  // The cached entry is reused while consecutive packets carry the same receiver index, so a batch
  // of 64 packets on one session does a single index_ lookup.
  if (!rx.entry.keypair || rx.index != index) {
    // A session dropped while its batch is handled still opens that batch's
    // packets: they were sent under it before it went.
    std::shared_lock lock(index_mu_);
    const auto it = index_.find(index);
    // Entries without a keypair belong to handshakes in flight and cannot open data.
    if (it == index_.end() || !it->second.keypair) return false;
    rx.index = index;
    rx.entry = it->second;
  }
  // A session older than reject_after_time is refused even while it is still indexed.
  return rx.now - rx.entry.keypair->created < t_.reject_after_time;
}

bool DeviceImpl::OpenTransport(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, RxBatch& rx) {
  if (!FindSession(msg, rx)) return false;
  const std::uint64_t counter = LoadLe64(msg.data() + data_off::kCounter);
  const auto sealed = msg.subspan(kTransportHeaderSize);
  // The header is copied so the slot holds a full transport message whose plaintext sits at the
  // same offset HandleTransport reads it from.
  std::memcpy(out.data(), msg.data(), kTransportHeaderSize);
  return Open(rx.entry.keypair->keys.recv.bytes, counter, sealed, {},
              out.subspan(kTransportHeaderSize, sealed.size() - kTagSize));
}

void DeviceImpl::HandleTransport(std::span<std::uint8_t> msg, const EndpointPtr& from, RxBatch& rx) {
  if (!FindSession(msg, rx)) return;
  const IndexEntry& entry = rx.entry;
  const auto now = rx.now;
  const KeypairPtr& kp = entry.keypair;
  const std::uint64_t counter = LoadLe64(msg.data() + data_off::kCounter);
  const auto sealed = msg.subspan(kTransportHeaderSize);
  const auto plain = sealed.first(sealed.size() - kTagSize);
  // Slots opened by a ViewReceiver already hold plaintext at these offsets.
  if (!rx.opened && !Open(kp->keys.recv.bytes, counter, sealed, {}, plain)) return;
  {
    std::lock_guard lock(kp->replay_mu);
    // The window is consulted only after authentication succeeds, so counters from forged packets
    // never move it.
    if (!kp->replay.Validate(counter)) return;
  }
  const PeerPtr& peer = entry.peer;
  bool confirmed = false;
  bool initiate = false;
  {
    std::lock_guard lock(peer->mu);
    // A match with next means the peer has sent its first packet on the session this side answered
    // as responder.
    if (kp == peer->next) {
      // The initiator used the session we answered: it is now ours to send on.
      DropKeypair(peer->previous);
      peer->previous = std::move(peer->current);
      peer->current = std::move(peer->next);
      peer->handshake_pending = false;
      peer->last_handshake_completed = now;
      peer->last_handshake_unix_ns = UnixNanos();
      confirmed = true;
    }
    NoteReceived(*peer, from, !plain.empty(), now);
    // The initiator starts a new handshake ahead of expiry. With 180 s, 10 s and 5 s as the three
    // timings, this fires from 165 s.
    initiate = kp == peer->current && kp->initiator &&
               now - kp->created >= t_.reject_after_time - t_.keepalive_timeout - t_.rekey_timeout;
  }
  peer->rx_bytes.fetch_add(msg.size(), std::memory_order_relaxed);
  // FlushStaged and InitiateHandshake take peer->mu themselves, so they run after the lock is
  // released.
  if (confirmed) FlushStaged(peer);
  if (initiate) InitiateHandshake(peer, Initiation::kFirst);
  if (plain.empty()) return;  // keepalive

  const std::size_t len = InnerLength(plain);
  // Plaintext that is not a well-formed IP packet is dropped after it has counted as traffic.
  if (len == 0) return;
  const auto inner = plain.first(len);
  const auto* owner = rx.routing->table.Lookup(PacketAddress(inner, true));
  if (!owner || owner->get() != peer.get()) return;  // source not allowed for this peer
  // The span points into the slot and is written by the Deliverer before the slot is released.
  rx.to_tun.push_back(inner);
}

void DeviceImpl::HandleInitiation(std::span<const std::uint8_t> msg, const EndpointPtr& from) {
  std::array<std::uint8_t, kResponseSize> resp;
  EndpointPtr ep;
  PeerPtr peer;
  {
    std::shared_lock id_lock(identity_mu_);
    // Without a private key no initiation can be consumed or answered.
    if (!have_identity_) return;
    if (opts_.on_handshake_dh) opts_.on_handshake_dh();
    auto ci = ConsumeInitiation(identity_, msg.first<kInitiationSize>());
    if (!ci) return;
    peer = FindPeer(ci->remote_static);
    if (!peer) return;
    std::lock_guard lock(peer->mu);
    const auto now = Now();
    // The timestamp must be strictly newer than the last accepted one from this peer.
    if (!Tai64nAfter(ci->timestamp, peer->last_timestamp)) return;  // replayed
    // Initiations from one peer closer together than handshake_initiation_rate are dropped.
    if (peer->last_initiation_consumed != Clock::time_point{} &&
        now - peer->last_initiation_consumed < t_.handshake_initiation_rate)
      return;  // flood
    peer->last_timestamp = ci->timestamp;
    peer->last_initiation_consumed = now;
    ReleaseHandshakeIndex(*peer);
    peer->hs = ci->data;
    // After the copy, only the peer holds this handshake state.
    ci->data.Clear();
    const std::uint32_t index = NewIndex(peer, nullptr);
    if (auto s = CreateResponse(peer->public_key, peer->psk.bytes, index, peer->hs, resp); !s) {
      // On failure the new index and the handshake state are both undone, leaving no half-built
      // session.
      DropIndex(index);
      peer->hs.Clear();
      return;
    }
    peer->cookies.AddMacs(resp);
    auto kp = std::make_shared<Keypair>();
    kp->local_index = index;
    kp->remote_index = peer->hs.remote_index;
    kp->initiator = false;
    kp->created = now;
    kp->keys = DeriveSessionKeys(peer->hs, false);
    InstallKeypair(peer, std::move(kp));
    NoteReceived(*peer, from, false, now);
    NoteSent(*peer, false, now);
    // The endpoint is captured under the lock, and the response is sent after the locks are
    // released.
    ep = peer->endpoint;
  }
  peer->rx_bytes.fetch_add(msg.size(), std::memory_order_relaxed);
  verbose_.Debug("wg: answering handshake initiation");
  SendTo(peer, resp, ep);
}

void DeviceImpl::HandleResponse(std::span<const std::uint8_t> msg, const EndpointPtr& from) {
  PeerPtr peer;
  {
    std::shared_lock lock(index_mu_);
    const auto it = index_.find(LoadLe32(msg.data() + resp_off::kReceiver));
    // Only indices without a keypair, meaning handshakes in flight, accept a response.
    if (it == index_.end() || it->second.keypair) return;
    peer = it->second.peer;
  }
  {
    std::shared_lock id_lock(identity_mu_);
    if (!have_identity_) return;
    std::lock_guard lock(peer->mu);
    if (opts_.on_handshake_dh) opts_.on_handshake_dh();
    if (!ConsumeResponse(identity_, peer->psk.bytes, peer->hs, msg.first<kResponseSize>())) return;
    const auto now = Now();
    auto kp = std::make_shared<Keypair>();
    kp->local_index = peer->hs.local_index;
    kp->remote_index = peer->hs.remote_index;
    kp->initiator = true;
    kp->created = now;
    kp->keys = DeriveSessionKeys(peer->hs, true);
    InstallKeypair(peer, std::move(kp));
    peer->handshake_pending = false;
    peer->last_handshake_completed = now;
    peer->last_handshake_unix_ns = UnixNanos();
    NoteReceived(*peer, from, false, now);
  }
  peer->rx_bytes.fetch_add(msg.size(), std::memory_order_relaxed);
  verbose_.Debug("wg: handshake completed");
  // FlushStaged sends the staged packets, or a keepalive when none are staged.
  FlushStaged(peer);
}

void DeviceImpl::HandleCookieReply(std::span<const std::uint8_t> msg) {
  PeerPtr peer;
  {
    std::shared_lock lock(index_mu_);
    // Any index entry of ours, for a handshake or a session, leads to the peer whose cookie is
    // updated.
    const auto it = index_.find(LoadLe32(msg.data() + cookie_off::kReceiver));
    if (it == index_.end()) return;
    peer = it->second.peer;
  }
  std::lock_guard lock(peer->mu);
  if (peer->cookies.ConsumeReply(msg.first<kCookieReplySize>()))
    verbose_.Debug("wg: cookie received; the next handshake carries it");
}

}  // namespace caldrix::wg
