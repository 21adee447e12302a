// Test helper: P-256 certificates made in memory with OpenSSL (a CA, and
// leaves it signs with a chosen subjectAltName), for TLS tests here and in
// the modules that serve over this library's TLS listener. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace korvel::net::testing {

struct Issued {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string cert_pem, key_pem;
  ~Issued() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

inline std::string Pem(auto write, auto* obj) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b, obj);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a P-256 certificate named `cn`, signed by `issuer` (self-signed when
// null). A leaf gets `san` and both TLS usages.
inline void Issue(Issued& out, const char* cn, const Issued* issuer, bool ca,
                  const char* san = nullptr) {
  static long serial = 1;  // tests issue from one thread
  out.key = EVP_EC_gen("P-256");
  ASSERT_NE(out.key, nullptr);
  X509* x = out.cert = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, out.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer_cert = issuer ? issuer->cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer_cert));
  AddExt(x, signer_cert, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExt(x, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, signer_cert, NID_authority_key_identifier, "keyid:always");
    AddExt(x, signer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, signer_cert, NID_key_usage, "critical,digitalSignature");
    AddExt(x, signer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
    if (san) AddExt(x, signer_cert, NID_subject_alt_name, san);
  }
  ASSERT_GT(X509_sign(x, issuer ? issuer->key : out.key, EVP_sha256()), 0);
  out.cert_pem = Pem([](BIO* b, X509* c) { PEM_write_bio_X509(b, c); }, x);
  out.key_pem = Pem(
      [](BIO* b, EVP_PKEY* k) {
        PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
      },
      out.key);
}

}  // namespace korvel::net::testing
