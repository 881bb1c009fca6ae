/*
 * Builds a fresh P-256 CA that signs itself, then a server certificate it signs with SHA-256, and
 * writes both certificates and the server key as PEM files. Each certificate is valid from an hour
 * in the past to a week ahead. Key generation, extension building and opening a file throw
 * std::runtime_error on failure.
 */
#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace caldrix::testing {
namespace {

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are set on the context so values such as hash for the subject key
  // identifier can be computed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

bool IsIp(const std::string& h) {
  return h.find(':') != std::string::npos ||
         h.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

TestPki MakeTestPki(const std::string& dir, const std::vector<std::string>& hosts) {
  EVP_PKEY* caKey = NewKey();
  X509* ca = NewCert(caKey, "Caldrix Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, caKey, EVP_sha256());

  EVP_PKEY* key = NewKey();
  // The subject CN is the first host, or "server" when there are none.
  X509* cert = NewCert(key, hosts.empty() ? "server" : hosts.front(), 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += (IsIp(h) ? "IP:" : "DNS:") + h;
  }
  AddExt(cert, ca, NID_basic_constraints, "CA:FALSE");
  AddExt(cert, ca, NID_ext_key_usage, "serverAuth,clientAuth");
  if (!san.empty()) AddExt(cert, ca, NID_subject_alt_name, san);
  X509_sign(cert, caKey, EVP_sha256());

  TestPki pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  WritePem(pki.caFile, ca, nullptr);
  WritePem(pki.certFile, cert, nullptr);
  WritePem(pki.keyFile, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return pki;
}

}  // namespace caldrix::testing
