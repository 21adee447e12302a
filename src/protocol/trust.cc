/*
 * Rebuilds keys from document entries and decides whether a signed trust document may replace the
 * one a party holds. Evaluate parses the bytes, then checks pin, signature, org, chain and start
 * time in that order before it fills a fresh TrustState. It is const, so a caller moves forward
 * only by storing the returned state.
 */
#include "protocol/trust.h"

#include "protocol/errors.h"
#include "protocol/strict_json.h"

namespace korvel::protocol {

Result<PublicKey> TrustKey::PublicKey() const {
  std::optional<Bytes> raw = B64UrlDecode(pub);
  if (!raw) return Fail(kErrInvalidPublicKey);
  protocol::PublicKey key{alg, std::move(*raw)};
  if (!key.Validate() || key.Kid() != kid)
    return Fail(Error::Wrap(kErrInvalidPublicKey, "key doesn't recompute to kid " + kid));
  return key;
}

TrustKey TrustKeyOf(std::string_view alg, std::span<const uint8_t> raw, Time notAfter) {
  return TrustKey{Kid(alg, raw), std::string(alg), B64UrlEncode(raw),
                  notAfter == Time{} ? std::string() : FormatRFC3339(notAfter)};
}

std::set<std::string> TrustDoc::OwnCAs() const {
  std::set<std::string> out;
  for (const TrustCA& ca : cas) out.insert(ca.ca_sha);
  return out;
}

std::set<std::string> TrustDoc::Unregistered() const {
  std::set<std::string> out;
  for (const TrustCA& ca : admitted_unregistered) out.insert(ca.ca_sha);
  return out;
}

Result<PublicKey> TrustDoc::ControllerKey(std::string_view kid, Time now) const {
  for (const TrustKey& k : controller.keys) {
    if (k.kid != kid) continue;
    if (!k.not_after.empty()) {
      Result<Time> end = ParseRFC3339(k.not_after);
      // The end itself still counts as valid, and an end that can't be read refuses the key
      // instead of lifting the limit.
      if (!end || now > *end) return Fail(kErrUnauthenticated);
    }
    return k.PublicKey();
  }
  return Fail(kErrUnauthenticated);
}

Result<ParsedTrustDoc> ParseTrustDoc(std::string_view raw) {
  ParsedTrustDoc out;
  out.env = KORVEL_TRY(ParseEnvelope(raw, kTrustDocLimit));
  if (out.env.p != "trust") return Fail(kErrPurpose);
  Bytes body = KORVEL_TRY(out.env.Body());
  if (Status s = DecodeStrict(AsText(body), kTrustDocLimit, &out.doc); !s)
    return Fail(Error::Wrap(kErrTrustMalformed, s.error().text()));
  return out;
}

Result<TrustEvaluation> TrustState::Evaluate(std::string_view raw, Time now) const {
  ParsedTrustDoc parsed = KORVEL_TRY(ParseTrustDoc(raw));
  const Envelope& env = parsed.env;
  TrustDoc& doc = parsed.doc;
  // An empty pin matches nothing, so a state without an anchor refuses every document.
  if (pinned_anchor.empty() || env.kid != pinned_anchor || doc.anchor.kid != pinned_anchor)
    return Fail(kErrTrustNotPinned);
  Result<PublicKey> anchor = doc.anchor.PublicKey();
  if (!anchor || anchor->Alg != kAlgEd25519) return Fail(kErrTrustNotPinned);
  if (!env.Verify(*anchor)) return Fail(kErrTrustSignature);
  if (!org.empty() && org != doc.org) return Fail(kErrTrustOtherOrg);
  if (current) {
    if (doc.epoch <= current->epoch) return Fail(kErrTrustEpoch);
    // The hash covers the stored bytes as received; re-encoding current_raw would break the chain.
    if (!doc.prev || *doc.prev != EnvelopeHash(current_raw)) return Fail(kErrTrustPrev);
  }
  Result<Time> notBefore = ParseRFC3339(doc.not_before);
  if (!notBefore) return Fail(kErrTrustMalformed);
  if (now < *notBefore) return Fail(kErrTrustNotBefore);

  TrustEvaluation out;
  out.state.org = doc.org;
  out.state.pinned_anchor = pinned_anchor;
  out.state.current_raw = ToBytes(raw);
  if (doc.anchor_next) {
    Result<PublicKey> next = doc.anchor_next->PublicKey();
    // A pin moved to a P-256 key would fail the Ed25519 check above for every later document.
    if (!next || next->Alg != kAlgEd25519) return Fail(kErrTrustMalformed);
    out.state.pinned_anchor = doc.anchor_next->kid;
  }
  // Copied first, since the next line moves doc away.
  out.state.current = doc;
  out.doc = std::move(doc);
  return out;
}

}  // namespace korvel::protocol
