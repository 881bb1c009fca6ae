/*
 * Keeps the table that maps random 32-bit receiver indexes to a peer and keypair, and rotates each
 * peer's next, current and previous keypairs. Whenever a keypair is discarded, its index leaves
 * the table too.
 */
#include "wg/device_impl.hpp"

namespace caldrix::wg {

// Loops until a random value is nonzero and not already taken; emplace leaves an existing entry
// alone, so a collision just draws again.
std::uint32_t DeviceImpl::NewIndex(const PeerPtr& peer, const KeypairPtr& keypair) {
  std::unique_lock lock(index_mu_);
  for (;;) {
    std::uint32_t index;
    RandomBytes(MutableBytes(reinterpret_cast<std::uint8_t*>(&index), sizeof index));
    if (index != 0 && index_.emplace(index, IndexEntry{peer, keypair}).second) return index;
  }
}

void DeviceImpl::DropIndex(std::uint32_t index) {
  std::unique_lock lock(index_mu_);
  index_.erase(index);
}

void DeviceImpl::DropKeypair(KeypairPtr& kp) {
  if (!kp) return;
  DropIndex(kp->local_index);
  kp.reset();
}

void DeviceImpl::ReleaseHandshakeIndex(Peer& peer) {
  // An index is dropped here only while the handshake is in the kInitiationCreated state.
  if (peer.hs.state == HandshakeState::kInitiationCreated) DropIndex(peer.hs.local_index);
}

bool DeviceImpl::Usable(const Keypair& kp, Clock::time_point now) const {
  return now - kp.created < t_.reject_after_time &&
         kp.send_counter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

// Called with peer->mu held. The initiator may use a new session at once;
// the responder waits for the first packet under it (see HandleTransport).
void DeviceImpl::InstallKeypair(const PeerPtr& peer, KeypairPtr kp) {
  {
    std::unique_lock lock(index_mu_);
    index_[kp->local_index] = IndexEntry{peer, kp};
  }
  if (kp->initiator) {
    // A waiting next keypair becomes previous and the current one is dropped; without one, current
    // slides into previous.
    if (peer->next) {
      DropKeypair(peer->previous);
      peer->previous = std::move(peer->next);
      DropKeypair(peer->current);
    } else {
      DropKeypair(peer->previous);
      peer->previous = std::move(peer->current);
    }
    peer->current = std::move(kp);
  } else {
    DropKeypair(peer->next);
    DropKeypair(peer->previous);
    peer->next = std::move(kp);
  }
}

}  // namespace caldrix::wg
