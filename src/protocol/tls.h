// TLS names, requests and documents of devices that serve HTTPS for their
// org's zone: the opaque per-device label, the P-256 key and PKCS #10
// request a device makes, control's check of a request, the device's check
// of the TLS document it receives, and the service units a document may ask
// the device to reload. Pure functions apart from NewTLSKey and NewTLSCSR,
// which draw random numbers; all are safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "crypto/key.h"

namespace korvel::protocol {

// A device's TLS key: an ECDSA private key on P-256.
using TLSKey = crypto::PrivateKey;

// A certificate request as CheckTLSCSR read it.
struct TLSRequest {
  Bytes der;
  crypto::PublicKey key;           // on P-256
  std::vector<std::string> names;  // its DNS names, as they stand
};

// A certificate as VerifyTLSDoc read it.
struct TLSCert {
  Bytes der;
  crypto::PublicKey key;           // empty for a key of a kind the crypto library does not know
  std::vector<std::string> names;  // its DNS names, as they stand
  Time not_after{};
};

// The content of a "tls" document and one entry of a "splash-tls" one.
struct TLSDoc {
  std::string zone;
  std::vector<std::string> names;  // "*.<zone>", then "<label>.tls.<zone>"
  std::string cert_fp;             // lower-case hex SHA-256 of the leaf's DER
  std::string chain;               // PEM "CERTIFICATE" blocks, leaf first; empty while pending
  std::string not_after;           // the leaf's expiry, RFC 3339 UTC to the second
  std::vector<std::string> reload_units;

  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"cert_fp", "chain", "not_after",
                                                                  "reload_units"};
  // True while no certificate has been issued.
  bool Pending() const { return chain.empty(); }
  bool operator==(const TLSDoc&) const = default;
};
BOOST_DESCRIBE_STRUCT(TLSDoc, (), (zone, names, cert_fp, chain, not_after, reload_units))

// The content of a "splash-tls" document: one entry per zone.
struct SplashTLSDoc {
  std::vector<TLSDoc> certs;
  bool operator==(const SplashTLSDoc&) const = default;
};
BOOST_DESCRIBE_STRUCT(SplashTLSDoc, (), (certs))

// "t" and the first 20 hex digits of SHA-256 over "korvel/1/tls-label",
// the org, the device and the zone joined by line feeds.
std::string TLSLabel(std::string_view org_id, std::string_view device_id, std::string_view zone);

// True iff name is 1 to 253 bytes of at least two LDH labels in lower case.
bool IsLDHName(std::string_view name);
// True iff name is "korvel" or "korvel" followed by "-", "@", "." or "_".
bool IsKorvelUnit(std::string_view name);

// Ok iff zone is a lower-case DNS name and names are exactly the wildcard
// and one opaque label under "tls." of the zone, in that order.
Status CheckTLSNames(std::string_view zone, const std::vector<std::string>& names);

// A new ECDSA key on P-256.
Result<TLSKey> NewTLSKey();

// "x509: failed to parse private key" and "not a P-256 key": the two ways a
// stored TLS key fails to read.
extern const Error kErrTLSKeyUnparsable;
extern const Error kErrTLSKeyNotP256;
// A TLS key as it is stored: unencrypted PKCS #8 DER.
Result<Bytes> MarshalTLSKey(const TLSKey& key);
Result<TLSKey> ParseTLSKey(std::span<const uint8_t> der);

// The DER of a PKCS #10 request by key (which must be on P-256) with an
// empty subject and the names as its only DNS subject alternative names.
Result<Bytes> NewTLSCSR(const TLSKey& key, const std::vector<std::string>& names);

// Checks a device's request against the names it must ask for: size, form,
// its own signature, a P-256 key, exactly those DNS names and no other
// extension, and a subject that is empty or one of the names.
Result<TLSRequest> CheckTLSCSR(std::span<const uint8_t> der,
                               const std::vector<std::string>& expected);

// 64 lower-case hex digits of SHA-256 over the key's DER SubjectPublicKeyInfo.
Result<std::string> SPKIHash(const crypto::PublicKey& key);

// What a checked TLS document holds: the chain's certificates as DER, leaf
// first, and the parsed leaf.
struct VerifiedTLS {
  std::vector<Bytes> chain;
  TLSCert leaf;
};

// The device's check of a TLS document for its own key (names, reload
// units, the chain's form, and that the leaf is for this key, these names
// and this expiry). The certificates after the leaf are not examined.
Result<VerifiedTLS> VerifyTLSDoc(const crypto::PublicKey& device_key, const TLSDoc& doc);

// At most 16 distinct "<name>.service" units, none of them the system's own.
Status CheckReloadUnits(const std::vector<std::string>& units);

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::SplashTLSDoc);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::TLSDoc);
KORVEL_JSON_EXTERN(UnmarshalStrict, korvel::protocol::SplashTLSDoc);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::SplashTLSDoc);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::TLSDoc);
KORVEL_JSON_EXTERN(UnmarshalStrict, korvel::protocol::TLSDoc);
