#pragma once

// A peer's state: its keys, handshake, sessions, timers and counters. All of
// it is guarded by the peer's mutex except the atomics.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "wg/bind.hpp"
#include "wg/cookie.hpp"
#include "wg/noise.hpp"
#include "wg/replay.hpp"
#include "wg/timings.hpp"

namespace caldrix::wg {

// One session's keys, made by one handshake.
struct Keypair {
  SessionKeys keys;
  std::atomic<std::uint64_t> send_counter{0};
  std::mutex replay_mu;
  ReplayWindow replay;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;
  Clock::time_point created;
};
using KeypairPtr = std::shared_ptr<Keypair>;

constexpr std::size_t kMaxStagedPackets = 128;

class Peer {
 public:
  explicit Peer(const Key& key, milliseconds cookie_refresh)
      : public_key(key), cookies(cookie_refresh) {
    cookies.Init(public_key);
  }

  const Key public_key;
  std::mutex mu;

  SecretKey psk;
  EndpointPtr endpoint;
  std::uint16_t keepalive_interval = 0;

  HandshakeData hs;
  CookieGenerator cookies;
  Tai64n last_timestamp{};
  Clock::time_point last_initiation_consumed{};
  Clock::time_point last_initiation_sent{};
  Clock::time_point attempts_since{};
  milliseconds retry_jitter{0};
  bool handshake_pending = false;

  KeypairPtr current, previous, next;

  // Zero means the timer is not running.
  Clock::time_point keepalive_due_since{};
  Clock::time_point new_handshake_due_since{};
  Clock::time_point last_traversal{};
  Clock::time_point last_handshake_completed{};

  std::deque<std::vector<std::uint8_t>> staged;

  std::atomic<std::uint64_t> rx_bytes{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::int64_t> last_handshake_unix_ns{0};
};
using PeerPtr = std::shared_ptr<Peer>;

}  // namespace caldrix::wg
