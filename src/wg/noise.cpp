/*
 * Both handshake sides advance a running hash and a chaining key through the same steps in the
 * same order: each public key or sealed field is mixed into the hash, and each Diffie-Hellman
 * result into the chaining key. The initiator calls CreateInitiation, then ConsumeResponse. The
 * responder passes what ConsumeInitiation returns to CreateResponse. DeriveSessionKeys splits the
 * final chaining key and wipes the handshake.
 */
#include "wg/noise.hpp"

#include <chrono>
#include <cstring>
#include <string_view>

namespace caldrix::wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct InitialState {
  Key chaining_key;
  Key hash_prefix;  // Hash(Ci || identifier)
};

// Both values depend only on the two constant strings, so they are computed once, on first use.
// The function-local static makes that happen once even when threads race to it.
const InitialState& Initial() {
  static const InitialState s = [] {
    InitialState st;
    st.chaining_key = Hash({AsBytes(kConstruction)});
    st.hash_prefix = Hash({st.chaining_key, AsBytes(kIdentifier)});
    return st;
  }();
  return s;
}

void MixHash(Key& h, Bytes data) { h = Hash({h, data}); }

// One output replaces the chaining key. A copy is passed as Kdf's input because the key is also
// Kdf's output.
void MixKey1(SecretKey& ck, Bytes input) {
  Key* outs[] = {&ck.bytes};
  Kdf(Key(ck.bytes), input, outs);
}

// The first output becomes the chaining key and the second is returned to seal or open a field. It
// goes through `next` so ck.bytes is not overwritten while it is Kdf's input.
SecretKey MixKey2(SecretKey& ck, Bytes input) {
  SecretKey k;
  Key next;
  Key* outs[] = {&next, &k.bytes};
  Kdf(ck.bytes, input, outs);
  ck.bytes = next;
  Wipe(next);
  return k;
}

// With key_out the DH result also yields a field key. If the shared secret fails, the error
// returns before ck is touched.
Status MixDh(SecretKey& ck, SecretKey* key_out, const Key& priv, const Key& pub) {
  auto ss = SharedSecret(priv, pub);
  if (!ss) return Fail(ss.error());
  if (key_out) {
    *key_out = MixKey2(ck, ss->bytes);
  } else {
    MixKey1(ck, ss->bytes);
  }
  return Ok();
}

// The preshared key's step: mixes tau into the hash, returns the key of the
// empty field.
SecretKey MixPsk(SecretKey& ck, Key& hash, const Key& psk) {
  Key tau;
  SecretKey key;
  Key next;
  Key* outs[] = {&next, &tau, &key.bytes};
  Kdf(ck.bytes, psk, outs);
  ck.bytes = next;
  MixHash(hash, tau);
  Wipe(tau);
  Wipe(next);
  return key;
}

// One DH step whose key seals (or opens) the next field, which then joins the hash.
Status MixDhSeal(HandshakeData& hs, const Key& priv, const Key& pub, Bytes plain, MutableBytes field) {
  SecretKey key;
  if (auto s = MixDh(hs.chaining_key, &key, priv, pub); !s) return s;
  // Nonce 0 serves because each field key is fresh from its own DH step. The sealed bytes, not the
  // plaintext, join the hash, as on the opening side.
  Seal(key.bytes, 0, plain, hs.hash, field);
  MixHash(hs.hash, field);
  return Ok();
}

Status MixDhOpen(HandshakeData& hs, const Key& priv, const Key& pub, Bytes field, MutableBytes plain,
                 const char* what) {
  SecretKey key;
  if (auto s = MixDh(hs.chaining_key, &key, priv, pub); !s) return s;
  // The field joins the hash only after it authenticates.
  if (!Open(key.bytes, 0, field, hs.hash, plain)) return Fail(std::string("wg: ") + what + " does not authenticate");
  MixHash(hs.hash, field);
  return Ok();
}

}  // namespace

void HandshakeData::Clear() {
  Wipe(hash);
  Wipe(chaining_key.bytes);
  Wipe(local_ephemeral.bytes);
  Wipe(remote_ephemeral);
  state = HandshakeState::kZeroed;
  local_index = 0;
  remote_index = 0;
}

Tai64n Tai64nNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = static_cast<std::uint32_t>((now - secs).count());
  // For example, 123456789 ns keeps only its multiples of 2^24 and becomes 117440512.
  nanos &= ~((1u << 24) - 1);  // about 16 ms of resolution
  const std::uint64_t tai = 0x400000000000000aULL + static_cast<std::uint64_t>(secs.count());
  Tai64n t{};
  // Seconds, then nanoseconds, each written most significant byte first, so byte order is time
  // order for Tai64nAfter.
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(tai >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

bool Tai64nAfter(const Tai64n& a, const Tai64n& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

Status CreateInitiation(const Identity& local, const Key& remote_static,
                        std::uint32_t local_index, HandshakeData& hs,
                        std::span<std::uint8_t, kInitiationSize> msg) {
  // Clearing first leaves the state kZeroed if a DH step below fails, so ConsumeResponse refuses
  // any answer to a half-built initiation.
  hs.Clear();
  // Zeroing also leaves the trailing mac fields empty for the cookie layer to fill.
  std::memset(msg.data(), 0, msg.size());
  hs.chaining_key.bytes = Initial().chaining_key;
  // This starts from the responder's static key, just as ConsumeInitiation starts from its own
  // public key, so both hashes agree.
  hs.hash = Hash({Initial().hash_prefix, remote_static});
  hs.local_ephemeral = NewPrivateKey();
  hs.local_index = local_index;

  StoreLe32(msg.data(), kMessageInitiation);
  StoreLe32(msg.data() + init_off::kSender, local_index);
  const Key eph_pub = PublicKey(hs.local_ephemeral.bytes);
  std::memcpy(msg.data() + init_off::kEphemeral, eph_pub.data(), kKeySize);
  MixKey1(hs.chaining_key, eph_pub);
  MixHash(hs.hash, eph_pub);

  if (auto s = MixDhSeal(hs, hs.local_ephemeral.bytes, remote_static, local.public_key,
                         msg.subspan(init_off::kStatic, kKeySize + kTagSize));
      !s)
    return s;
  const Tai64n ts = Tai64nNow();
  if (auto s = MixDhSeal(hs, local.private_key.bytes, remote_static, ts,
                         msg.subspan(init_off::kTimestamp, kTimestampSize + kTagSize));
      !s)
    return s;
  hs.state = HandshakeState::kInitiationCreated;
  return Ok();
}

// The static key opened here names the sender. This function matches it against no known peer and
// does not judge the timestamp.
Result<ConsumedInitiation> ConsumeInitiation(const Identity& local,
                                             std::span<const std::uint8_t, kInitiationSize> msg) {
  if (LoadLe32(msg.data()) != kMessageInitiation) return Fail("wg: not an initiation");
  ConsumedInitiation out;
  auto& hs = out.data;
  hs.chaining_key.bytes = Initial().chaining_key;
  hs.hash = Hash({Initial().hash_prefix, local.public_key});
  hs.remote_index = LoadLe32(msg.data() + init_off::kSender);
  std::memcpy(hs.remote_ephemeral.data(), msg.data() + init_off::kEphemeral, kKeySize);
  MixKey1(hs.chaining_key, hs.remote_ephemeral);
  MixHash(hs.hash, hs.remote_ephemeral);

  if (auto s = MixDhOpen(hs, local.private_key.bytes, hs.remote_ephemeral,
                         msg.subspan(init_off::kStatic, kKeySize + kTagSize), out.remote_static, "initiation");
      !s)
    return Fail(s.error());
  if (auto s = MixDhOpen(hs, local.private_key.bytes, out.remote_static,
                         msg.subspan(init_off::kTimestamp, kTimestampSize + kTagSize), out.timestamp,
                         "initiation timestamp");
      !s)
    return Fail(s.error());
  hs.state = HandshakeState::kInitiationConsumed;
  return out;
}

Status CreateResponse(const Key& remote_static, const Key& psk, std::uint32_t local_index,
                      HandshakeData& hs, std::span<std::uint8_t, kResponseSize> msg) {
  // Only a freshly consumed initiation can be answered, and a second call sees kResponseCreated
  // and fails.
  if (hs.state != HandshakeState::kInitiationConsumed) return Fail("wg: no initiation to answer");
  std::memset(msg.data(), 0, msg.size());
  hs.local_ephemeral = NewPrivateKey();
  hs.local_index = local_index;
  StoreLe32(msg.data(), kMessageResponse);
  StoreLe32(msg.data() + resp_off::kSender, local_index);
  StoreLe32(msg.data() + resp_off::kReceiver, hs.remote_index);
  const Key eph_pub = PublicKey(hs.local_ephemeral.bytes);
  std::memcpy(msg.data() + resp_off::kEphemeral, eph_pub.data(), kKeySize);
  MixKey1(hs.chaining_key, eph_pub);
  MixHash(hs.hash, eph_pub);
  // First our ephemeral with theirs, then with their static key. ConsumeResponse does the same
  // pair from the other side.
  if (auto s = MixDh(hs.chaining_key, nullptr, hs.local_ephemeral.bytes, hs.remote_ephemeral); !s) return s;
  if (auto s = MixDh(hs.chaining_key, nullptr, hs.local_ephemeral.bytes, remote_static); !s) return s;

  const SecretKey key = MixPsk(hs.chaining_key, hs.hash, psk);
  auto empty = msg.subspan(resp_off::kEmpty, kTagSize);
  Seal(key.bytes, 0, {}, hs.hash, empty);
  MixHash(hs.hash, empty);
  hs.state = HandshakeState::kResponseCreated;
  return Ok();
}

Status ConsumeResponse(const Identity& local, const Key& psk, HandshakeData& hs,
                       std::span<const std::uint8_t, kResponseSize> msg) {
  if (LoadLe32(msg.data()) != kMessageResponse) return Fail("wg: not a response");
  // A receiver index that does not name our pending initiation fails before any DH work.
  if (hs.state != HandshakeState::kInitiationCreated ||
      LoadLe32(msg.data() + resp_off::kReceiver) != hs.local_index)
    return Fail("wg: response to no initiation of ours");
  // Work on copies so a forged response leaves the handshake usable.
  Key hash = hs.hash;
  SecretKey ck = hs.chaining_key;
  Key remote_eph;
  std::memcpy(remote_eph.data(), msg.data() + resp_off::kEphemeral, kKeySize);
  MixKey1(ck, remote_eph);
  MixHash(hash, remote_eph);
  // Our ephemeral with theirs, then our static with theirs, matching the two DH steps of
  // CreateResponse.
  if (auto s = MixDh(ck, nullptr, hs.local_ephemeral.bytes, remote_eph); !s) return s;
  if (auto s = MixDh(ck, nullptr, local.private_key.bytes, remote_eph); !s) return s;
  const SecretKey key = MixPsk(ck, hash, psk);
  auto empty = msg.subspan(resp_off::kEmpty, kTagSize);
  std::uint8_t none[1];
  if (!Open(key.bytes, 0, empty, hash, MutableBytes(none, 0)))
    return Fail("wg: response does not authenticate");
  MixHash(hash, empty);
  // Only after the tag checks is the result committed to hs.
  hs.hash = hash;
  hs.chaining_key = ck;
  hs.remote_ephemeral = remote_eph;
  hs.remote_index = LoadLe32(msg.data() + resp_off::kSender);
  hs.state = HandshakeState::kResponseConsumed;
  return Ok();
}

// Kdf with empty input gives two keys. The initiator sends with the first and the responder
// receives with it, so each side's send key is the other's receive key.
SessionKeys DeriveSessionKeys(HandshakeData& hs, bool initiator) {
  SessionKeys k;
  Key first, second;
  Key* outs[] = {&first, &second};
  Kdf(hs.chaining_key.bytes, {}, outs);
  k.send.bytes = initiator ? first : second;
  k.recv.bytes = initiator ? second : first;
  Wipe(first);
  Wipe(second);
  hs.Clear();
  return k;
}

}  // namespace caldrix::wg
