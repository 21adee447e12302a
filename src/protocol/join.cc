/*
 * Builds digests and a proof statement from the fields of a join or a new org, checks the public
 * keys in join records, and converts a same-TPM proof to and from JSON. Each builder starts with a
 * label of its own and adds its fields in a fixed order, which whoever recomputes the result must
 * repeat exactly. The JSON goes through a separate wire record, where an empty claim is absent.
 */
#include "protocol/join.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "base/json_impl.h"
#include "protocol/display_name.h"
#include "protocol/errors.h"

namespace korvel::protocol {

namespace {

std::string Utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString Utf16(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
}

// Returns the input unchanged if ICU fails, so callers get a name in any case. Otherwise "e" plus
// U+0301 and the single U+00E9 come out alike.
std::string Nfc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString out = nfc->normalize(Utf16(s), status);
  return U_FAILURE(status) ? std::string(s) : Utf8(out);
}

// The wire shape of SameTPMProof: a claim with every member empty is absent.
// Same short name as the record, so decode errors name the record.
namespace wire {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();
struct SameTPMProof {
  int64_t v = 0;
  std::string unavailable;
  std::vector<Bytes> aik_certs;
  Bytes aik_public;
  std::optional<SameTPMKeyClaim> kid2;
  std::optional<SameTPMKeyClaim> kid1;
  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{"unavailable", "aik_certs",
                                                                  "aik_public", "kid2", "kid1"};
};
BOOST_DESCRIBE_STRUCT(SameTPMProof, (), (v, unavailable, aik_certs, aik_public, kid2, kid1))
}  // namespace wire

}  // namespace

Digest JoinChallenge(const JoinChallengeInput& in) {
  // Order and spelling are part of the digest: the two hashes go in as base64url text and approve
  // as "1" or "0", so changing either changes the result.
  return LengthPrefixed("korvel/1/join")
      .Add(in.nonce)
      .Add(B64UrlEncode(in.invite_code_hash))
      .Add(in.org.Text())
      .Add(in.controller)
      .Add(in.shown.role)
      .Add(in.shown.name)
      .Add(in.shown.approve ? "1" : "0")
      .Add(in.console_kid)
      .Add(in.machine_kid)
      .Add(B64UrlEncode(in.sso_lock))
      .Sum();
}

Digest NewOrgRegisterChallenge(std::string_view nonce, std::string_view controller,
                               std::string_view handle, std::string_view displayName,
                               std::string_view kid) {
  std::string shown = Nfc(displayName);
  // An empty name is replaced by the handle, so leaving it out gives the same digest as naming a
  // handle that is already in NFC.
  if (shown.empty()) shown = std::string(handle);
  return LengthPrefixed("korvel/1/new-org-register")
      .Add(nonce)
      .Add(controller)
      .Add(handle)
      .Add(shown)
      .Add(kid)
      .Sum();
}

std::string JoinProofStatement(std::string_view org, std::string_view alg,
                               std::span<const uint8_t> raw, std::string_view nonce) {
  // Ends in bytes(), not Sum(): the caller gets the whole statement, not a digest.
  return LengthPrefixed("korvel/1/join-proof")
      .Add(org)
      .Add(Kid(alg, raw))
      .Add(alg)
      .Add(B64UrlEncode(raw))
      .Add(nonce)
      .bytes();
}

Digest SSOLockHash(std::string_view issuer, std::string_view tenant, std::string_view userName) {
  // Only the user name is folded: "Ann" and "ann" give one digest, while issuer and tenant count
  // as written.
  return LengthPrefixed("korvel/1/sso-lock")
      .Add(issuer)
      .Add(tenant)
      .Add(SimpleLower(userName))
      .Sum();
}

Result<PublicKey> JoinKey(std::string_view kid, std::string_view alg, std::string_view pub) {
  std::optional<Bytes> raw = B64UrlDecode(pub);
  if (!raw) return Fail(kErrInvalidPublicKey);
  PublicKey key{std::string(alg), std::move(*raw)};
  KORVEL_TRY(key.Validate());
  // The id must be the one computed from the algorithm and key bytes; a valid key under another id
  // is refused.
  if (key.Kid() != kid) return Fail(kErrInvalidPublicKey);
  return key;
}

Result<PublicKey> JoinTech::PublicKey() const { return JoinKey(kid, alg, pub); }
Result<PublicKey> JoinProof::PublicKey() const { return JoinKey(kid, alg, pub); }

void JsonWrite(json::Writer& w, const SameTPMProof& p) {
  // Filled by position, so the order must follow the wire record's members. The claims start
  // absent and are set only if they hold something.
  wire::SameTPMProof wire{p.v,          p.unavailable, p.aik_certs,
                          p.aik_public, std::nullopt,  std::nullopt};
  if (!p.kid2.empty()) wire.kid2 = p.kid2;
  if (!p.kid1.empty()) wire.kid1 = p.kid1;
  json::Write(w, wire);
}

Status JsonRead(const boost::json::value& v, SameTPMProof& p) {
  wire::SameTPMProof wire{p.v,          p.unavailable, p.aik_certs,
                          p.aik_public, std::nullopt,  std::nullopt};
  // p is written only after this succeeds, so a failed read leaves it as it was.
  KORVEL_TRY(json::FromValue(v, &wire));
  p.v = wire.v;
  p.unavailable = std::move(wire.unavailable);
  p.aik_certs = std::move(wire.aik_certs);
  p.aik_public = std::move(wire.aik_public);
  // An absent claim leaves p's own value standing; it doesn't clear it.
  if (wire.kid2) p.kid2 = *wire.kid2;
  if (wire.kid1) p.kid1 = *wire.kid1;
  return Ok();
}

}  // namespace korvel::protocol
