#include "dial/tls_session_cache.hpp"

#include <openssl/ssl.h>

#include <map>
#include <mutex>

namespace caldrix::dial {
namespace {

// Dials run on many strands at once, hence the lock.
struct SessionStore {
  std::mutex mu;
  std::map<std::string, SSL_SESSION*, std::less<>> byAddress;

  ~SessionStore() {
    for (auto& [address, session] : byAddress) SSL_SESSION_free(session);
  }
};

void FreeStore(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionStore*>(ptr);
}

void FreeAddress(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int StoreIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeStore);
  return index;
}

int AddressIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeAddress);
  return index;
}

SessionStore* StoreOf(SSL_CTX* ctx) {
  return static_cast<SessionStore*>(SSL_CTX_get_ex_data(ctx, StoreIndex()));
}

// TLS 1.3 tickets arrive after the handshake, so sessions are taken here
// rather than right after connecting. A copy is kept: OpenSSL marks the
// connection's own session not resumable when the connection is freed
// without a close_notify, which is how relayed connections end.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* store = StoreOf(SSL_get_SSL_CTX(ssl));
  const auto* address = static_cast<const std::string*>(SSL_get_ex_data(ssl, AddressIndex()));
  if (store == nullptr || address == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  std::lock_guard lock(store->mu);
  SSL_SESSION*& slot = store->byAddress[*address];
  if (slot != nullptr) SSL_SESSION_free(slot);
  slot = copy;
  return 0;
}

}  // namespace

void EnableSessionResumption(SSL_CTX* ctx) {
  if (StoreOf(ctx) != nullptr) return;
  SSL_CTX_set_ex_data(ctx, StoreIndex(), new SessionStore);
  // Our own store only: OpenSSL's internal cache is keyed for servers.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
}

void OfferSavedSession(SSL* ssl, const std::string& address) {
  auto* store = StoreOf(SSL_get_SSL_CTX(ssl));
  if (store == nullptr) return;
  SSL_set_ex_data(ssl, AddressIndex(), new std::string(address));
  std::lock_guard lock(store->mu);
  const auto it = store->byAddress.find(address);
  // The handshake takes its own reference.
  if (it != store->byAddress.end()) SSL_set_session(ssl, it->second);
}

}  // namespace caldrix::dial
