/*
 * Decides whether the attestation statement of a new credential holds for its format.
 * VerifyAttestation picks the check by format name, and VerifyPacked then splits on whether a
 * certificate list is present. Without one the credential key must have signed; with one the first
 * certificate has to pass CheckPackedCert and its key must have signed. CheckPackedCert reports
 * plain text, which VerifyPacked wraps into a Failure, so refusals of a statement share one
 * description and differ in their detail.
 */
#include "auth/attestation.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "auth/cose.h"
#include "base/gotext.h"
#include "crypto/evp.h"

namespace korvel::auth::webauthn {
namespace {

constexpr std::string_view kStatementDesc = "Error validating the attestation statement";
// id-fido-gen-ce-aaguid: the authenticator model an attestation certificate names.
constexpr const char* kAaguidOid = "1.3.6.1.4.1.45724.1.1.4";

using crypto::PublicKey;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, crypto::Freer<ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, crypto::Freer<ASN1_OCTET_STRING_free>>;

std::unexpected<Failure> Refused(std::string info) {
  return std::unexpected(Failure{std::string(kStatementDesc), std::move(info)});
}

// The text of one subject attribute, or empty.
std::string SubjectEntry(X509_NAME* name, int nid) {
  // Starting at -1 searches from the first entry, so a repeated attribute counts by its first
  // value alone.
  const int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  if (!s) return "";
  // Copying by length keeps embedded NUL bytes, so a value that merely starts with the expected
  // text doesn't compare equal to it.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The requirements of a packed attestation certificate (WebAuthn 8.2.1).
std::expected<void, std::string> CheckPackedCert(X509* cert, const Bytes& aaguid) {
  // The encoded version counts from zero: 2 means version 3.
  if (X509_get_version(cert) != 2) return std::unexpected("the certificate isn't version 3");
  X509_NAME* subject = X509_get_subject_name(cert);
  if (SubjectEntry(subject, NID_countryName).empty() ||
      SubjectEntry(subject, NID_organizationName).empty() ||
      SubjectEntry(subject, NID_commonName).empty() ||
      SubjectEntry(subject, NID_organizationalUnitName) != "Authenticator Attestation")
    return std::unexpected(
        "the certificate's subject lacks C, O, CN or the OU \"Authenticator Attestation\"");
  // Computes the cached extension flags; a certificate whose extensions don't decode is refused.
  if (X509_check_purpose(cert, -1, 0) != 1 || (X509_get_extension_flags(cert) & EXFLAG_INVALID))
    return std::unexpected("the certificate's extensions don't decode");
  // The flags are filled in by the X509_check_purpose call above, so this test has to stay after
  // it.
  if (X509_get_extension_flags(cert) & EXFLAG_CA) return std::unexpected("the certificate is a CA");
  // The 1 accepts only the dotted numeric form, with no lookup by name.
  ObjPtr oid(OBJ_txt2obj(kAaguidOid, 1));
  if (!oid) return std::unexpected("no AAGUID extension identifier");
  const int idx = X509_get_ext_by_OBJ(cert, oid.get(), -1);
  // The extension is optional: a negative index skips the comparison and the certificate still
  // passes.
  if (idx >= 0) {
    X509_EXTENSION* ext = X509_get_ext(cert, idx);
    if (X509_EXTENSION_get_critical(ext))
      return std::unexpected("the certificate's AAGUID extension is critical");
    const ASN1_OCTET_STRING* outer = X509_EXTENSION_get_data(ext);
    const unsigned char* p = ASN1_STRING_get0_data(outer);
    // The extension's value is itself a DER octet string inside the outer one: 04 10 and then the
    // 16 AAGUID bytes. Comparing the outer bytes directly would include that two-byte header.
    OctetPtr inner(d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(outer)));
    if (!inner || ASN1_STRING_length(inner.get()) != 16 ||
        !std::equal(aaguid.begin(), aaguid.end(), ASN1_STRING_get0_data(inner.get())))
      return std::unexpected("the certificate's AAGUID isn't the authenticator's");
  }
  return {};
}

// Presence of x5c chooses the branch, not its length: a list that is present but empty is refused
// below and never falls back to self attestation.
std::expected<void, Failure> VerifyPacked(const AttStmt& st, const AuthenticatorData& auth,
                                          int64_t cred_alg, const PublicKey& cred_key,
                                          std::span<const uint8_t> signed_data) {
  if (st.ecdaa) return Refused("ECDAA attestation is not supported");
  if (!st.alg || !st.sig) return Refused("The packed statement lacks alg or sig");
  if (!st.x5c) {
    // Self attestation: signed by the credential key itself.
    if (*st.alg != cred_alg) return Refused("The statement's algorithm isn't the credential's");
    // The algorithm equals the credential's by now, so the signature is checked under the same
    // algorithm the credential is registered with.
    if (!VerifyCoseSignature(*st.alg, cred_key, signed_data, *st.sig))
      return Refused("The self attestation signature doesn't verify");
    return {};
  }
  if (st.x5c->empty()) return Refused("The packed statement has an empty x5c");
  // Only the first certificate is read, and from here on cred_alg and cred_key take no part: the
  // certificate's key must have made the signature.
  const Bytes& der = st.x5c->front();
  const unsigned char* p = der.data();
  // d2i_X509 moves p past what it parsed. With 700 bytes of certificate and one extra byte, p
  // stops one short of the end and the statement is refused.
  crypto::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size())
    return Refused("The attestation certificate doesn't parse");
  // Fitness comes before the signature, so an unfit certificate is reported as such even when its
  // signature is wrong too.
  if (auto ok = CheckPackedCert(cert.get(), auth.aaguid); !ok)
    return Refused("The attestation certificate is unfit: " + ok.error());
  auto key = crypto::PublicFromEvp(X509_get0_pubkey(cert.get()));
  if (!key || !VerifyCoseSignature(*st.alg, *key, signed_data, *st.sig))
    return Refused("The attestation signature doesn't verify");
  return {};
}

}  // namespace

// Format names compare exactly, so "Packed" counts as unsupported. That refusal has its own
// description, which sets it apart from a statement that failed its check.
std::expected<void, Failure> VerifyAttestation(std::string_view fmt, const AttStmt& st,
                                               const AuthenticatorData& auth, int64_t cred_alg,
                                               const PublicKey& cred_key,
                                               std::span<const uint8_t> signed_data) {
  if (fmt == "none") {
    if (st.entries != 0) return Refused("The none format takes an empty statement");
    return {};
  }
  if (fmt == "packed") return VerifyPacked(st, auth, cred_alg, cred_key, signed_data);
  return std::unexpected(Failure{"Error validating the attestation format",
                                 "Format " + Quote(fmt) + " is not supported"});
}

}  // namespace korvel::auth::webauthn
