#include "wg/device_impl.hpp"

namespace caldrix::wg {

void DeviceImpl::TimerLoop() {
  std::unique_lock lock(timer_mu_);
  while (!closed_) {
    timer_cv_.wait_for(lock, t_.timer_tick, [&] { return closed_.load() || handshake_now_.load(); });
    if (closed_) break;
    const bool probe = handshake_now_.exchange(false);
    lock.unlock();
    const auto now = Now();
    // The snapshot must outlive the loop: a temporary would not.
    const auto routing = Snapshot();
    for (const auto& peer : routing->peers) {
      if (probe) InitiateHandshake(peer, Initiation::kProbe);
      TickPeer(peer, now);
    }
    if (opts_.on_timer_tick) opts_.on_timer_tick(now);
    lock.lock();
  }
}

void DeviceImpl::HandshakeNow() {
  if (!up_ || closed_) return;
  // The timer's thread sends it: a send may wait on a stalled transport,
  // and the caller must not.
  std::lock_guard lock(timer_mu_);
  handshake_now_ = true;
  timer_cv_.notify_all();
}

void DeviceImpl::TickPeer(const PeerPtr& peer, Clock::time_point now) {
  constexpr Clock::time_point kNever{};
  bool retry = false;
  bool fresh = false;
  bool keepalive = false;
  {
    std::lock_guard lock(peer->mu);
    if (peer->handshake_pending && now - peer->last_initiation_sent >= t_.rekey_timeout + peer->retry_jitter) {
      if (now - peer->attempts_since >= t_.rekey_attempt_time) {
        // Give up until new traffic asks again; what waited is dropped.
        peer->handshake_pending = false;
        peer->staged.clear();
        peer->new_handshake_due_since = kNever;
        ReleaseHandshakeIndex(*peer);
        peer->hs.Clear();
        verbose_.Debug("wg: handshake did not complete, giving up for now");
      } else {
        retry = true;
      }
    }
    if (peer->keepalive_due_since != kNever && now - peer->keepalive_due_since >= t_.keepalive_timeout) {
      peer->keepalive_due_since = kNever;
      keepalive = true;
    }
    if (peer->new_handshake_due_since != kNever &&
        now - peer->new_handshake_due_since >= t_.keepalive_timeout + t_.rekey_timeout) {
      // We sent data and heard nothing back: the session may be dead.
      peer->new_handshake_due_since = kNever;
      fresh = true;
    }
    if (peer->keepalive_interval > 0 &&
        now - peer->last_traversal >= std::chrono::seconds(peer->keepalive_interval))
      keepalive = true;
    if (peer->last_handshake_completed != kNever &&
        now - peer->last_handshake_completed >= 3 * t_.reject_after_time) {
      // Long idle: no key material is kept around.
      ReleaseHandshakeIndex(*peer);
      peer->hs.Clear();
      DropKeypair(peer->current);
      DropKeypair(peer->previous);
      DropKeypair(peer->next);
      peer->last_handshake_completed = kNever;
    }
  }
  if (retry) {
    InitiateHandshake(peer, Initiation::kRetry);
  } else if (fresh) {
    InitiateHandshake(peer, Initiation::kFirst);
  }
  if (keepalive) SendKeepalive(peer);
}

}  // namespace caldrix::wg
