/*
 * Implements the primitives over OpenSSL, with libsodium for the Curve25519 base multiplication
 * and XChaCha20-Poly1305. Algorithm objects are fetched once per process in Algs(). Each thread
 * builds its own digest, mac and cipher contexts in Ctx(), and every call resets them with its own
 * key and parameters. The two ChaCha20-Poly1305 contexts also remember their last key, so
 * consecutive packets under one key skip re-keying. Unexpected library failures abort the process
 * through Check and Fatal; Open and SharedSecret report failure instead.
 */
#include "wg/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <cstdio>
#include <cstdlib>

namespace caldrix::wg {
namespace {

// A primitive failing on valid input means a broken library; carrying on
// would risk sending data unprotected.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "wg crypto: %s failed\n", what);
  std::abort();
}

// Algorithms are fetched once per process; contexts once per thread.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC* blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  Algorithms() {
    // sodium_init also runs here, so every libsodium call made after Algs() finds the library
    // started.
    if (!blake2s || !hmac || !blake2smac || !chacha || sodium_init() < 0) {
      // Without these the engine cannot work at all; this is a broken install.
      Fatal("OpenSSL lacks BLAKE2s/ChaCha20-Poly1305 or libsodium failed to start");
    }
  }
};

const Algorithms& Algs() {
  static const Algorithms algs;
  return algs;
}

struct ThreadContexts {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_MAC_CTX* hmac = EVP_MAC_CTX_new(Algs().hmac);
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(Algs().blake2smac);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  // The key each cipher context holds: a packet under the same session only
  // sets its nonce, skipping the key set-up.
  Key seal_key{};
  Key open_key{};
  bool seal_keyed = false;
  bool open_keyed = false;
  ThreadContexts() {
    // The cipher is fixed once here. Later init calls pass only a key and a nonce, or a null key
    // to keep the one already set.
    EVP_EncryptInit_ex(seal, Algs().chacha, nullptr, nullptr, nullptr);
    EVP_DecryptInit_ex(open, Algs().chacha, nullptr, nullptr, nullptr);
  }
  ~ThreadContexts() {
    OPENSSL_cleanse(seal_key.data(), seal_key.size());
    OPENSSL_cleanse(open_key.data(), open_key.size());
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(hmac);
    EVP_MAC_CTX_free(mac);
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
};

ThreadContexts& Ctx() {
  thread_local ThreadContexts ctx;
  return ctx;
}

void Check(int ok, const char* what) {
  if (ok != 1) Fatal(what);
}

std::array<std::uint8_t, 12> Nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  // The nonce is four zero bytes, then the counter little-endian: counter 1 gives byte 4 = 1 and
  // every other byte 0.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}


}  // namespace

void Wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

bool IsZero(Bytes b) {
  // ORs every byte without an early exit, so the time does not depend on where a non-zero byte is.
  std::uint8_t acc = 0;
  for (auto x : b) acc |= x;
  return acc == 0;
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  // Only the contents are compared in constant time; a length mismatch returns false at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void RandomBytes(MutableBytes out) {
  // Aborts rather than returning, so callers never see unfilled output.
  Check(RAND_bytes(out.data(), static_cast<int>(out.size())), "random");
}

Key Hash(std::initializer_list<Bytes> parts) {
  auto& c = Ctx();
  Check(EVP_DigestInit_ex(c.md, Algs().blake2s, nullptr), "hash init");
  for (auto p : parts) Check(EVP_DigestUpdate(c.md, p.data(), p.size()), "hash");
  Key out;
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(c.md, out.data(), &n), "hash final");
  return out;
}

Key Hmac(Bytes key, std::initializer_list<Bytes> parts) {
  auto& c = Ctx();
  char digest[] = "BLAKE2S-256";
  // The BLAKE2s-256 digest is set on every init because the context is shared by all HMAC calls of
  // the thread.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  Check(EVP_MAC_init(c.hmac, key.data(), key.size(), params), "hmac init");
  for (auto p : parts) Check(EVP_MAC_update(c.hmac, p.data(), p.size()), "hmac");
  Key out;
  std::size_t n = 0;
  Check(EVP_MAC_final(c.hmac, out.data(), &n, out.size()), "hmac final");
  return out;
}

Mac KeyedMac(Bytes key, Bytes data) {
  auto& c = Ctx();
  std::size_t size = kMacSize;
  // The output size is set to 16 on every init, so the result fits the Mac type.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  Check(EVP_MAC_init(c.mac, key.data(), key.size(), params), "mac init");
  Check(EVP_MAC_update(c.mac, data.data(), data.size()), "mac");
  Mac out;
  std::size_t n = 0;
  Check(EVP_MAC_final(c.mac, out.data(), &n, out.size()), "mac final");
  return out;
}

void Kdf(Bytes chaining_key, Bytes input, std::span<Key* const> outputs) {
  // Extract then expand: prk = HMAC(chaining_key, input), output 1 = HMAC(prk, 0x01) and output i
  // = HMAC(prk, output i-1 || i). Two outputs therefore take three HMAC calls.
  Key prk = Hmac(chaining_key, {input});
  Key prev{};
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
    prev = i == 0 ? Hmac(prk, {Bytes(&counter, 1)}) : Hmac(prk, {prev, Bytes(&counter, 1)});
    *outputs[i] = prev;
  }
  // The outputs were already copied out, so wiping prk and prev removes only the intermediates.
  Wipe(prk);
  Wipe(prev);
}

SecretKey NewPrivateKey() {
  SecretKey k;
  RandomBytes(k.bytes);
  // Clamping as X25519 does it, so the stored key is the canonical one.
  k.bytes[0] &= 248;
  k.bytes[31] = static_cast<std::uint8_t>((k.bytes[31] & 127) | 64);
  return k;
}

Key PublicKey(const Key& private_key) {
  (void)Algs();
  Key pub{};
  crypto_scalarmult_curve25519_base(pub.data(), private_key.data());
  return pub;
}

Result<SecretKey> SharedSecret(const Key& private_key, const Key& public_key) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                                private_key.size());
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(),
                                               public_key.size());
  // Without a private key object there is no context; the checks below then fail, and each free
  // receives the null.
  EVP_PKEY_CTX* ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
  SecretKey out;
  std::size_t n = out.bytes.size();
  const bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, out.bytes.data(), &n) == 1 && n == out.bytes.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  if (!ok || IsZero(out.bytes)) return Fail("wg: invalid public key (no shared secret)");
  return out;
}

// Equal keys, compared a word at a time and without an early end: this
// runs for every packet, where CRYPTO_memcmp's byte loop shows.
bool SameKey(const Key& a, const Key& b) {
  std::uint64_t diff = 0;
  // Four 8-byte words for a 32-byte key; memcpy gives loads that do not depend on alignment.
  for (std::size_t i = 0; i < a.size(); i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

// Points the context at `key` only when it holds another one.
const std::uint8_t* KeyToSet(Key& held, bool& keyed, const Key& key) {
  // Returning null makes the init call keep the key already in the context and change only the
  // nonce.
  if (keyed && SameKey(held, key)) return nullptr;
  // held is recorded before the init call uses it. Open clears keyed if that call fails, so the
  // next call sets the key again.
  held = key;
  keyed = true;
  return key.data();
}

void Seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, MutableBytes out) {
  auto& c = Ctx();
  auto* ctx = c.seal;
  const auto nonce = Nonce(counter);
  int len = 0;
  Check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, KeyToSet(c.seal_key, c.seal_keyed, key), nonce.data()),
        "seal init");
  // Additional data goes in through an update with a null output, before the plaintext.
  if (!ad.empty()) Check(EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())), "seal ad");
  if (!plain.empty())
    Check(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())), "seal");
  // Final writes no bytes for this cipher; the tag is placed right after the ciphertext below.
  Check(EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len), "seal final");
  // The tag through the provider's parameters: the ctrl call would build
  // the same parameters first.
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out.data() + plain.size(), kTagSize),
                      OSSL_PARAM_construct_end()};
  Check(EVP_CIPHER_CTX_get_params(ctx, tag), "seal tag");
}

bool Open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, MutableBytes out) {
  if (sealed.size() < kTagSize) return false;
  auto& c = Ctx();
  auto* ctx = c.open;
  const auto nonce = Nonce(counter);
  const std::size_t n = sealed.size() - kTagSize;
  std::array<std::uint8_t, kTagSize> tag;
  // The tag is the last 16 bytes. It is copied and set as the expected tag before the final call
  // checks it.
  std::memcpy(tag.data(), sealed.data() + n, kTagSize);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, KeyToSet(c.open_key, c.open_keyed, key), nonce.data()) != 1) {
    c.open_keyed = false;
    return false;
  }
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (n > 0 && EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) != 1)
    return false;
  OSSL_PARAM tag_param[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kTagSize),
                            OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(ctx, tag_param) != 1) return false;
  // Final returns 1 only when the tag matches; until then out holds unverified plaintext.
  return EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
}

void XSeal(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes plain,
           Bytes ad, MutableBytes out) {
  (void)Algs();
  unsigned long long len = 0;
  // out must hold plain.size() + 16 bytes, because the combined form appends the tag.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(),
                                             key.data());
}

bool XOpen(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes sealed,
           Bytes ad, MutableBytes out) {
  (void)Algs();
  unsigned long long len = 0;
  // Returns true only when the tag verifies; sealed includes the 16-byte tag.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

}  // namespace caldrix::wg
