/*
 * Builds a short-lived certificate authority and the leaf certificates it signs with OpenSSL,
 * returning each one as PEM text. NewCert makes an unsigned certificate with a fresh P-256 key, a
 * random serial, a subject and a validity window. MakeCA or IssueCert then sets the issuer and
 * extensions, and Finish signs the certificate and turns both certificate and key into PEM. The
 * unique_ptr aliases free every OpenSSL object on each return path, and SslError reports failures
 * from OpenSSL's error queue.
 */
#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/text.hpp"

namespace caldrix::portalsim {
namespace {

// Adapts an OpenSSL free function to a unique_ptr deleter, so each pointer type frees its object
// with the matching call.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Takes the earliest queued OpenSSL error and empties the queue, so later reports do not pick up
// stale entries; with an empty queue the text is "unknown error".
Error SslError(const std::string& what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return Error::New(what + ": " + buf);
}

// Memory BIO data is not NUL-terminated, so the length comes from BIO_get_mem_data's return value.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(SslError("write certificate"));
  return BioText(bio.get());
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments write the key unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(SslError("write key"));
  }
  return BioText(bio.get());
}

// The context names both the issuer and the subject, so "hash" and "keyid" values can be worked
// out from the right certificate. X509_add_ext stores its own copy, so the extension is freed here
// whether or not adding it succeeds.
Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Fail(SslError("extension " + value));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(SslError("add extension"));
  return Ok();
}

// A certificate with a fresh key, subject CN and validity, not yet signed.
Result<std::pair<CertPtr, KeyPtr>> NewCert(const std::string& commonName) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(SslError("generate key"));
  CertPtr cert(X509_new());
  if (!cert) return Fail(SslError("new certificate"));
  // Version field 2 means an X.509 v3 certificate, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER-encoded serial positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Backdated by an hour, so a peer whose clock lags by less than that still accepts the
  // certificate; it expires seven days after now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return std::make_pair(std::move(cert), std::move(key));
}

// `signer` is the key that signs, while `key` is the private key returned with the certificate;
// the two are the same only for the CA.
Result<PemPair> Finish(X509* cert, EVP_PKEY* key, EVP_PKEY* signer) {
  if (X509_sign(cert, signer, EVP_sha256()) == 0) return Fail(SslError("sign"));
  auto certPem = CertPem(cert);
  if (!certPem) return Fail(certPem.error());
  auto keyPem = KeyPem(key);
  if (!keyPem) return Fail(keyPem.error());
  return PemPair{std::move(*certPem), std::move(*keyPem)};
}

}  // namespace

// Self-signed: the issuer equals the subject, and the certificate is signed with its own key.
Result<PemPair> MakeCA(const std::string& commonName) {
  auto made = NewCert(commonName);
  if (!made) return Fail(made.error());
  auto& [cert, key] = *made;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto st = AddExt(cert.get(), cert.get(), nid, value); !st) return Fail(st.error());
  }
  return Finish(cert.get(), key.get(), key.get());
}

// The CA is read back from its PEM pair, so any certificate and key produced by MakeCA can be
// passed in.
Result<PemPair> IssueCert(const PemPair& ca, const std::string& commonName,
                          const std::vector<std::string>& altNames, Usage usage) {
  BioPtr caCertBio(BIO_new_mem_buf(ca.cert.data(), static_cast<int>(ca.cert.size())));
  CertPtr caCert(PEM_read_bio_X509(caCertBio.get(), nullptr, nullptr, nullptr));
  BioPtr caKeyBio(BIO_new_mem_buf(ca.key.data(), static_cast<int>(ca.key.size())));
  KeyPtr caKey(PEM_read_bio_PrivateKey(caKeyBio.get(), nullptr, nullptr, nullptr));
  if (!caCert || !caKey) return Fail(SslError("read CA"));

  auto made = NewCert(commonName);
  if (!made) return Fail(made.error());
  auto& [cert, key] = *made;
  // The issuer name must match the CA's subject for a chain to verify.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  std::vector<std::pair<int, std::string>> exts{
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, usage == Usage::Server ? "serverAuth" : "clientAuth"},
      {NID_authority_key_identifier, "keyid"}};
  if (!altNames.empty()) exts.emplace_back(NID_subject_alt_name, text::Join(altNames, ","));
  for (const auto& [nid, value] : exts) {
    // The CA certificate is passed as issuer, so "keyid" copies the CA's subject key identifier.
    if (auto st = AddExt(cert.get(), caCert.get(), nid, value); !st) return Fail(st.error());
  }
  return Finish(cert.get(), key.get(), caKey.get());
}

}  // namespace caldrix::portalsim
