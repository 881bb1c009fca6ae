#pragma once

// The primitives of the handshake and the data path, over OpenSSL and
// libsodium. Contexts are cached per thread, so the data path never allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/error.hpp"

namespace caldrix::wg {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kMacSize = 16;
constexpr std::size_t kXNonceSize = 24;

using Key = std::array<std::uint8_t, kKeySize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// Overwrites secret bytes so they do not outlive their use.
void Wipe(void* p, std::size_t n);
template <typename T>
void Wipe(T& v) {
  Wipe(&v, sizeof v);
}

// A key that wipes itself when it goes away.
struct SecretKey {
  Key bytes{};
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { Wipe(bytes); }
};

bool IsZero(Bytes b);
// Compares without an early exit, for secrets and authenticators.
bool ConstantTimeEqual(Bytes a, Bytes b);
void RandomBytes(MutableBytes out);

// BLAKE2s-256 of the concatenated parts.
Key Hash(std::initializer_list<Bytes> parts);
// HMAC with BLAKE2s-256.
Key Hmac(Bytes key, std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac KeyedMac(Bytes key, Bytes data);

// The HKDF of the protocol: n outputs (1..3) chained from one HMAC key.
void Kdf(Bytes chaining_key, Bytes input, std::span<Key* const> outputs);

// X25519.
SecretKey NewPrivateKey();
Key PublicKey(const Key& private_key);
// Fails when the shared point is all zeros (a low-order public key).
Result<SecretKey> SharedSecret(const Key& private_key, const Key& public_key);

// ChaCha20-Poly1305 with a 64-bit counter nonce. `out` holds plain.size()+16
// bytes; it may be the same memory as `plain`.
void Seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, MutableBytes out);
// Returns false when authentication fails. `out` holds sealed.size()-16 bytes.
bool Open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, MutableBytes out);

// XChaCha20-Poly1305 (cookie replies).
void XSeal(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes plain,
           Bytes ad, MutableBytes out);
bool XOpen(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes sealed,
           Bytes ad, MutableBytes out);

}  // namespace caldrix::wg
