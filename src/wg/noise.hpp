#pragma once

// The Noise_IKpsk2 handshake: building and checking initiations and
// responses, and deriving the session keys. Macs and cookies are added and
// checked elsewhere (cookie.hpp); this layer sees messages without them.

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "wg/crypto.hpp"
#include "wg/messages.hpp"

namespace caldrix::wg {

struct Identity {
  SecretKey private_key;
  Key public_key{};
};

enum class HandshakeState { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };

// One peer's handshake in progress.
struct HandshakeData {
  HandshakeState state = HandshakeState::kZeroed;
  Key hash{};
  SecretKey chaining_key;
  SecretKey local_ephemeral;
  Key remote_ephemeral{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  void Clear();
};

// What an initiation told us before we know which peer sent it.
struct ConsumedInitiation {
  Key remote_static{};
  Tai64n timestamp{};
  HandshakeData data;  // state kInitiationConsumed, local_index unset
};

struct SessionKeys {
  SecretKey send;
  SecretKey recv;
};

// TAI64N of now. Nanoseconds are coarsened so the timestamp tells nothing
// precise about the local clock.
Tai64n Tai64nNow();
// Timestamps compare as big-endian numbers.
bool Tai64nAfter(const Tai64n& a, const Tai64n& b);

// Writes an initiation (without macs) into msg[0..148) and records the state.
Status CreateInitiation(const Identity& local, const Key& remote_static,
                        std::uint32_t local_index, HandshakeData& hs,
                        std::span<std::uint8_t, kInitiationSize> msg);

Result<ConsumedInitiation> ConsumeInitiation(const Identity& local,
                                             std::span<const std::uint8_t, kInitiationSize> msg);

// Writes a response to the consumed initiation in `hs`.
Status CreateResponse(const Key& remote_static, const Key& psk, std::uint32_t local_index,
                      HandshakeData& hs, std::span<std::uint8_t, kResponseSize> msg);

// Checks a response against our initiation in `hs`; on success hs is in state
// kResponseConsumed.
Status ConsumeResponse(const Identity& local, const Key& psk, HandshakeData& hs,
                       std::span<const std::uint8_t, kResponseSize> msg);

// The transport keys of a finished handshake; clears `hs` (read its indices
// first).
SessionKeys DeriveSessionKeys(HandshakeData& hs, bool initiator);

}  // namespace caldrix::wg
