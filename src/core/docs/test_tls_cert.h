// Test-only: real X.509 certificates for TLS keys, signed by a CA key of
// the test, and their fingerprints as the TLS rows store them.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/timefmt.h"
#include "crypto/evp.h"
#include "protocol/tls.h"

namespace korvel::core::testing {

// A certificate for the key, signed by a CA key of the test, naming the DNS
// names and expiring at not_after (whole seconds).
inline std::string CertPEM(const protocol::TLSKey& subject, const protocol::TLSKey& ca,
                           const std::vector<std::string>& names, Time not_after) {
  crypto::X509Ptr c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 7);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(c.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test issuer"), -1, -1, 0);
  const int64_t end =
      std::chrono::duration_cast<std::chrono::seconds>(not_after.time_since_epoch()).count();
  ASN1_TIME_set(X509_getm_notBefore(c.get()), end - 90 * 86400);
  ASN1_TIME_set(X509_getm_notAfter(c.get()), end);
  X509_set_pubkey(c.get(), crypto::Evp(subject));
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  for (const std::string& n : names) {
    ASN1_IA5STRING* v = ASN1_IA5STRING_new();
    ASN1_STRING_set(v, n.data(), static_cast<int>(n.size()));
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_DNS, v);
    sk_GENERAL_NAME_push(gens, g);
  }
  X509_add1_ext_i2d(c.get(), NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(gens);
  X509_sign(c.get(), crypto::Evp(ca), EVP_sha256());
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), c.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The lower-case hex SHA-256 of the first certificate's DER.
inline std::string Fingerprint(const std::string& pem) {
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  crypto::X509Ptr c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_X509(c.get(), &der);
  std::string fp = Sha256Hex(std::span<const uint8_t>(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return fp;
}

}  // namespace korvel::core::testing
