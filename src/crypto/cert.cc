/*
 * Parses a PEM certificate with OpenSSL and copies the wanted fields into plain values, so nothing
 * returned points into an OpenSSL object. Only a missing BIO or certificate fails the read; an
 * absent extension leaves its field empty. Both functions clear the thread's OpenSSL error queue,
 * including entries made before the call.
 */
#include "crypto/cert.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "crypto/evp.h"

namespace korvel::crypto {

Result<Time> TimeFromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  // Null is tested first because ASN1_TIME_to_tm takes it to mean the current time.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return Fail("crypto: not a valid ASN.1 time");
  }
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return Time(std::chrono::seconds(timegm(&tm)));
}

Result<CertInfo> ReadCertPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail("crypto: no memory for a BIO");
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) return Fail("crypto: no certificate");
  CertInfo out;
  if (auto* gens = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
      // d is a union selected by type, so dNSName may be read only after this test.
      if (g->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = g->d.dNSName;
      out.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(gens);
  }
  out.not_before = TimeFromASN1(X509_get0_notBefore(cert.get())).value_or(Time{});
  out.not_after = TimeFromASN1(X509_get0_notAfter(cert.get())).value_or(Time{});
  if (const ASN1_OCTET_STRING* kid = X509_get0_authority_key_id(cert.get()))
    out.aki.assign(ASN1_STRING_get0_data(kid),
                   ASN1_STRING_get0_data(kid) + ASN1_STRING_length(kid));
  // The serial's magnitude, with one zero byte in front when it is empty or
  // its top bit is set: the content bytes of its DER INTEGER.
  const ASN1_INTEGER* sn = X509_get0_serialNumber(cert.get());
  const unsigned char* mag = ASN1_STRING_get0_data(sn);
  const int n = ASN1_STRING_length(sn);
  // For example, 8f becomes 00 8f, while 7f stays 7f. Testing n first keeps mag[0] from being read
  // when there are no bytes.
  if (n == 0 || (mag[0] & 0x80)) out.serial.push_back(0);
  out.serial.insert(out.serial.end(), mag, mag + n);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and the caller frees it. On failure der stays
  // null, which OPENSSL_free accepts, and spki stays empty.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (len > 0) out.spki.assign(der, der + len);
  OPENSSL_free(der);
  ERR_clear_error();
  return out;
}

}  // namespace korvel::crypto
