/*
 * TunReader reads packets from the TUN adapter into queue_ slots, leaving room for a transport
 * header in front, finds the destination peer, and seals each packet in place. It then either
 * sends them directly or pushes them for the Sender thread. SealForPeer is where a packet gets its
 * session and counter; without a usable session it stages a copy and starts a handshake, and
 * FlushStaged replays those copies later. SendSlots groups consecutive slots bound for one
 * endpoint into a single bind call.
 */
#include <cstring>
#include <utility>

#include "wg/device_impl.hpp"

namespace caldrix::wg {
namespace {

std::size_t PaddedLength(std::size_t len, std::size_t mtu) {
  // The length is padded to a multiple of 16 but never past the MTU. With an MTU of 1420, 37
  // becomes 48, 1415 is capped at 1420, and 1500 stays 1500.
  const std::size_t rounded = (len + 15) & ~std::size_t{15};
  if (len > mtu) return len;
  return std::min(rounded, mtu);
}

}  // namespace

// Called with peer.mu held.
void DeviceImpl::NoteSent(Peer& peer, bool data, Clock::time_point now) {
  // Any send clears the keepalive timer, and a data send starts the new-handshake timer if it is
  // idle.
  peer.last_traversal = now;
  peer.keepalive_due_since = {};
  if (data && peer.new_handshake_due_since == Clock::time_point{}) peer.new_handshake_due_since = now;
}

void DeviceImpl::TunReader() {
  // Slots held for the next read: the first may be waited for, more are
  // taken only while free, so a busy adapter fills a batch per read.
  std::vector<PacketQueue::Slot*> slots;
  std::vector<std::span<std::uint8_t>> rooms;
  std::vector<std::size_t> sizes(kTunReadBatch);
  std::vector<PacketQueue::Slot*> sealed;
  std::vector<std::span<const std::uint8_t>> datagrams;  // scratch of SendSlots
  while (!closed_) {
    if (slots.empty()) {
      auto* first = queue_.Acquire();
      if (!first) break;
      slots.push_back(first);
    }
    while (slots.size() < kTunReadBatch) {
      auto* more = queue_.TryAcquire();
      if (!more) break;
      slots.push_back(more);
    }
    rooms.clear();
    for (auto* slot : slots) {
      const auto buf = slot->Buffer();
      // Each read lands after the header space, with 32 bytes left at the end for padding and the
      // tag.
      rooms.push_back(buf.subspan(kTransportHeaderSize, buf.size() - kTransportHeaderSize - 32));
    }
    auto n = tun_->ReadBatch(rooms, sizes);
    if (!n) {
      if (!closed_) errors_.Error("wg: TUN read failed, reader stops", {{"error", n.error()}});
      break;
    }
    const auto routing = Snapshot();
    const auto now = Now();
    for (std::size_t i = 0; i < *n && i < slots.size(); ++i) {
      PacketQueue::Slot*& slot = slots[i];
      // false selects the destination address of the outgoing packet.
      const auto dst = PacketAddress(std::span<const std::uint8_t>(rooms[i].data(), sizes[i]), false);
      if (dst.empty()) continue;
      const auto* peer = routing->table.Lookup(dst);
      if (!peer) continue;  // not routed to any peer: dropped
      EndpointPtr ep;
      // The plaintext is already in place, so sealing writes the header and ciphertext around it
      // within the same buffer.
      const std::size_t len = SealForPeer(*peer, slot->Buffer(), sizes[i], ep, now);
      if (len == 0) continue;  // staged until a session exists
      slot->len = len;
      slot->ep = std::move(ep);
      slot->peer = *peer;
      // Nulling the entry marks the slot as handed on, so the erase below keeps only unused slots.
      sealed.push_back(std::exchange(slot, nullptr));
    }
    if (direct_send_) {
      SendSlots(sealed, datagrams);
      // In direct mode this thread sends the batch and frees the slots at once, with no hop to
      // Sender.
      queue_.Release(sealed);
    } else {
      queue_.PushAll(sealed);
      sealed.clear();
    }
    // Slots of dropped packets and unused ones stay for the next read.
    std::erase(slots, nullptr);
  }
  // Slots still held when the loop ends go back to the free list.
  for (auto* slot : slots) queue_.Abandon(slot);
}

void DeviceImpl::Sender() {
  std::vector<PacketQueue::Slot*> batch;
  std::vector<std::span<const std::uint8_t>> datagrams;
  while (queue_.TakeAll(batch)) {
    SendSlots(batch, datagrams);
    queue_.Release(batch);
  }
}

void DeviceImpl::SendSlots(std::span<PacketQueue::Slot* const> batch,
                           std::vector<std::span<const std::uint8_t>>& datagrams) {
  const std::size_t max_batch = static_cast<std::size_t>(std::max(1, bind_->BatchSize()));
  // Runs of datagrams to one endpoint go to the bind in one call.
  for (std::size_t i = 0; i < batch.size();) {
    datagrams.clear();
    std::size_t j = i;
    // A run ends at an endpoint change, compared by pointer, or at the bind's batch size.
    // Endpoints A A B A give three Send calls.
    while (j < batch.size() && batch[j]->ep == batch[i]->ep && datagrams.size() < max_batch) {
      datagrams.emplace_back(batch[j]->data.get(), batch[j]->len);
      ++j;
    }
    // tx_bytes is added only when the send succeeds, and each slot is counted for its own peer.
    if (auto s = bind_->Send(datagrams, batch[i]->ep); !s) {
      if (!closed_) verbose_.Debug("wg: send failed", {{"error", s.error()}});
    } else {
      for (std::size_t k = i; k < j; ++k)
        batch[k]->peer->tx_bytes.fetch_add(batch[k]->len, std::memory_order_relaxed);
    }
    i = j;
  }
}

void DeviceImpl::SendPacket(const PeerPtr& peer, std::span<std::uint8_t> buf, std::size_t len) {
  EndpointPtr ep;
  // Zero means the packet was staged, so nothing is sent.
  if (const std::size_t n = SealForPeer(peer, buf, len, ep, Now()); n > 0) SendTo(peer, buf.first(n), ep);
}

std::size_t DeviceImpl::SealForPeer(const PeerPtr& peer, std::span<std::uint8_t> buf, std::size_t len,
                                    EndpointPtr& ep, Clock::time_point now) {
  KeypairPtr kp;
  std::uint64_t counter = 0;
  bool initiate = false;
  {
    std::lock_guard lock(peer->mu);
    if (peer->current && peer->endpoint && Usable(*peer->current, now)) {
      // The counter is taken even when it has passed the limit; kp then stays null, so the packet
      // is staged and a handshake starts.
      counter = peer->current->send_counter.fetch_add(1, std::memory_order_relaxed);
      if (counter < kRejectAfterMessages) kp = peer->current;
    }
    if (!kp) {
      // No session yet: keep the packet until the handshake completes.
      if (len > 0 || peer->staged.empty()) {
        // At kMaxStagedPackets the oldest staged packet is dropped to make room.
        if (peer->staged.size() >= kMaxStagedPackets) peer->staged.pop_front();
        const auto* p = buf.data() + kTransportHeaderSize;
        peer->staged.emplace_back(p, p + len);
      }
      initiate = true;
    } else {
      ep = peer->endpoint;
      // Only the initiator rekeys, once the message count or the session age reaches its rekey
      // limit.
      initiate = kp->initiator &&
                 (counter >= t_.rekey_after_messages || now - kp->created >= t_.rekey_after_time);
      NoteSent(*peer, len > 0, now);
    }
  }
  std::size_t sealed = 0;
  if (kp) {
    const std::size_t padded = PaddedLength(len, mtu_);
    // The padding is zeroed before sealing; buf must hold the header, the padded length and the
    // tag.
    std::memset(buf.data() + kTransportHeaderSize + len, 0, padded - len);
    StoreLe32(buf.data(), kMessageTransport);
    StoreLe32(buf.data() + data_off::kReceiver, kp->remote_index);
    StoreLe64(buf.data() + data_off::kCounter, counter);
    const auto payload = buf.subspan(kTransportHeaderSize, padded);
    Seal(kp->keys.send.bytes, counter, payload, {}, buf.subspan(kTransportHeaderSize, padded + kTagSize));
    sealed = kTransportHeaderSize + padded + kTagSize;
  }
  // InitiateHandshake takes peer->mu itself, so it is called after the lock is released.
  if (initiate) InitiateHandshake(peer, Initiation::kFirst);
  return sealed;
}

void DeviceImpl::SendKeepalive(const PeerPtr& peer) {
  // A zero length pads to zero, so only the header and the tag are written.
  std::array<std::uint8_t, kTransportHeaderSize + 16 + kTagSize> buf{};
  SendPacket(peer, buf, 0);
}

void DeviceImpl::FlushStaged(const PeerPtr& peer) {
  std::deque<std::vector<std::uint8_t>> staged;
  {
    std::lock_guard lock(peer->mu);
    // The staged packets are swapped out under the lock and sent without it; SendPacket may stage
    // them again if no session is usable.
    staged.swap(peer->staged);
  }
  if (staged.empty()) {
    // Confirms a new session to the responder without waiting for data.
    SendKeepalive(peer);
    return;
  }
  std::vector<std::uint8_t> buf;
  for (const auto& packet : staged) {
    // Each staged packet is rebuilt with header space in front and 32 bytes of room for padding
    // and the tag, as TunReader does.
    buf.assign(kTransportHeaderSize + packet.size() + 32, 0);
    if (!packet.empty()) std::memcpy(buf.data() + kTransportHeaderSize, packet.data(), packet.size());
    SendPacket(peer, buf, packet.size());
  }
}

void DeviceImpl::InitiateHandshake(const PeerPtr& peer, Initiation kind) {
  const bool retry = kind == Initiation::kRetry;
  std::array<std::uint8_t, kInitiationSize> msg;
  EndpointPtr ep;
  {
    std::shared_lock id_lock(identity_mu_);
    if (!have_identity_) return;
    std::lock_guard lock(peer->mu);
    if (!peer->endpoint) return;
    const auto now = Now();
    if (!retry) {
      // A kFirst initiation within rekey_timeout of the last one is dropped. Retries skip this
      // check and keep attempts_since unchanged.
      if (kind == Initiation::kFirst && peer->last_initiation_sent != Clock::time_point{} &&
          now - peer->last_initiation_sent < t_.rekey_timeout)
        return;
      if (!peer->handshake_pending) {
        peer->attempts_since = now;
        peer->handshake_pending = true;
      }
    }
    // Each initiation replaces the previous handshake index, so a response to an older initiation
    // no longer matches.
    ReleaseHandshakeIndex(*peer);
    const std::uint32_t index = NewIndex(peer, nullptr);
    if (auto s = CreateInitiation(identity_, peer->public_key, index, peer->hs, msg); !s) {
      DropIndex(index);
      peer->hs.Clear();
      errors_.Error("wg: cannot build handshake initiation", {{"error", s.error()}});
      return;
    }
    peer->cookies.AddMacs(msg);
    peer->last_initiation_sent = now;
    std::uint16_t r = 0;
    RandomBytes(MutableBytes(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    // The jitter falls in [0, rekey_timeout_jitter) ms, and a zero setting avoids a modulo by
    // zero. With a jitter of 334 and r of 1000, the result is 332 ms.
    peer->retry_jitter = milliseconds(t_.rekey_timeout_jitter.count() ? r % t_.rekey_timeout_jitter.count() : 0);
    NoteSent(*peer, false, now);
    ep = peer->endpoint;
  }
  verbose_.Debug("wg: sending handshake initiation", {{"retry", retry}});
  SendTo(peer, msg, ep);
}

void DeviceImpl::SendTo(const PeerPtr& peer, std::span<const std::uint8_t> msg, const EndpointPtr& ep) {
  const std::span<const std::uint8_t> datagrams[] = {msg};
  if (auto s = bind_->Send(datagrams, ep); !s) {
    if (!closed_) verbose_.Debug("wg: send failed", {{"error", s.error()}});
    return;
  }
  // Bytes are counted only when the send succeeds.
  peer->tx_bytes.fetch_add(msg.size(), std::memory_order_relaxed);
}

}  // namespace caldrix::wg
