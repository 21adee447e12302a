/*
 * Creates X.509 certificates with OpenSSL and wraps them in TLS documents. The constructor makes a
 * self-signed CA and keeps its PEM; Issue signs a leaf with that CA's key and fills in the
 * document from the result. Both go through Build, which returns a certificate that the caller
 * must free.
 */
#include "protocol/testing/tls_docs.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "base/encoding.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "crypto/evp.h"

namespace korvel::protocol::testing {
namespace {

std::string Pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  // Points data into the BIO's own buffer, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

X509* Build(EVP_PKEY* subject, EVP_PKEY* signer, const std::string& cn,
            const std::vector<std::string>& names, int64_t not_after, bool ca) {
  static long serial = 100;
  X509* c = X509_new();
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // The same text as the CA's subject, so a leaf's issuer matches the CA by name.
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test tls ca"), -1, -1, 0);
  if (!cn.empty())
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The end passed in is the coming UTC midnight, so the start falls on yesterday's midnight and
  // the certificate is already valid.
  ASN1_TIME_set(X509_getm_notBefore(c), not_after - 2 * 86400);
  ASN1_TIME_set(X509_getm_notAfter(c), not_after);
  X509_set_pubkey(c, subject);
  if (!names.empty()) {
    GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
    for (const auto& n : names) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
      // Hands s to g, and the push hands g to gens, so one GENERAL_NAMES_free releases them all.
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      sk_GENERAL_NAME_push(gens, g);
    }
    X509_add1_ext_i2d(c, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(gens);
  }
  if (ca) {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = 1;
    // The 1 marks the extension critical, as is required for a CA; the names above are added as
    // not critical.
    X509_add1_ext_i2d(c, NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT);
    BASIC_CONSTRAINTS_free(bc);
  }
  X509_sign(c, signer, EVP_sha256());
  return c;
}

}  // namespace

TestTLSCA::TestTLSCA() {
  key_ = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  // Rounds down to a whole day and adds one: 1000000 becomes 950400 + 86400 = 1036800.
  const int64_t until = std::time(nullptr) / 86400 * 86400 + 86400;
  X509* c = Build(crypto::Evp(key_), crypto::Evp(key_), "test tls ca", {}, until, true);
  pem_ = Pem(c);
  X509_free(c);
}

TLSDoc TestTLSCA::Pending(const std::string& zone, const std::vector<std::string>& names) {
  return TLSDoc{.zone = zone, .names = names};
}

Result<TLSDoc> TestTLSCA::Issue(const crypto::PublicKey& key, const std::string& zone,
                                const std::vector<std::string>& names,
                                const std::string& cn) const {
  const int64_t until = std::time(nullptr) / 86400 * 86400 + 86400;
  X509* c = Build(crypto::Evp(key), crypto::Evp(key_), cn, names, until, false);
  int n = i2d_X509(c, nullptr);
  Bytes der(static_cast<size_t>(n));
  // i2d_X509 moves the pointer past what it writes, so it gets a copy of der.data().
  uint8_t* p = der.data();
  i2d_X509(c, &p);
  // The fingerprint covers the leaf's DER alone, while the chain is PEM with the leaf first.
  TLSDoc d{.zone = zone,
           .names = names,
           .cert_fp = HexEncode(Sha256(der)),
           .chain = Pem(c) + pem_,
           .not_after = FormatRFC3339(FromUnixSeconds(until))};
  X509_free(c);
  return d;
}

}  // namespace korvel::protocol::testing
