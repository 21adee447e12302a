// The parts of an X.509 certificate the TLS issuer and the device
// documents read: DNS names, end of validity, authority key identifier,
// serial and public key. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"

// OpenSSL's ASN1_TIME; only this library sees inside it.
struct asn1_string_st;

namespace korvel::crypto {

struct CertInfo {
  std::vector<std::string> dns_names;  // DNS subject alternative names, in the certificate's order
  // The validity; the zero time where the certificate's own does not read.
  Time not_before{};
  Time not_after{};
  Bytes aki;     // the authority key identifier's key id; empty when none
  Bytes serial;  // the serial's DER INTEGER content bytes (a leading zero when the top bit is set)
  Bytes spki;    // the DER SubjectPublicKeyInfo
};

// An ASN.1 UTCTime or GeneralizedTime as a time point. "crypto: not a valid
// ASN.1 time" for a null one or one whose text is not a time: a caller that
// reads a validity from it must not go on with a time it made up.
Result<Time> TimeFromASN1(const asn1_string_st* t);

// The first certificate in the PEM text; "crypto: no certificate" when the
// text holds none.
Result<CertInfo> ReadCertPEM(std::string_view pem);

}  // namespace korvel::crypto
