#pragma once

#include <openssl/types.h>

#include <string>

namespace caldrix::dial {

// TLS session resumption for a client context: the newest resumable session
// of each address is kept (for as long as the context lives) and offered on
// the next dial to that same address, which saves the certificate exchange
// and its signature checks. A server that declines falls back to a full,
// fully verified handshake.
void EnableSessionResumption(SSL_CTX* ctx);

// Ties `ssl` to `address` (host:port as dialled) and offers the session kept
// for it, if any. Does nothing for a context without resumption.
void OfferSavedSession(SSL* ssl, const std::string& address);

}  // namespace caldrix::dial
