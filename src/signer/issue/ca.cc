/*
 * Ties a CA row, its PEM and its key record together before anything is signed under them, and
 * builds the callback that signs. caFor yields the key reference that callers pass on to lambda.
 */
#include "signer/issue/ca.h"

#include <string>

#include "signer/custody/acting_org.h"
#include "signer/retire_freeze.h"

namespace korvel::signer {

namespace cert = dadaze::cert;

Result<OrgCA> caFor(const Service& s, const Context& ctx, const OrgID& org,
                    const store::db::Ca& row) {
  auto parsed = cert::ParsePEM(row.pem);
  if (!parsed) return Fail(Error::Prefix("ca pem", parsed.error()));
  const cert::Certificate& ca = parsed->cert;
  if (ca.Fingerprint() != row.ca_sha || !ca.IsCA() || ca.GetCurve() != cert::Curve::kCurve25519)
    return Fail("signer: CA row doesn't match its PEM");
  // Without key records the CA key can't be tied to the org, so the answer is a refusal rather
  // than a skipped check.
  if (!s.Records) return Fail("signer: no key records to check the CA key against");
  KeyRecord rec = KORVEL_TRY(s.Records->GetKey(WithOrg(ctx, org), row.signer_key_ref));
  if (rec.Org != org || rec.Class != kClassCA || rec.Public != ca.PublicKey())
    return Fail("signer: CA key ref isn't this org's CA key for this PEM");
  return OrgCA{.cert = ca, .key_ref = row.signer_key_ref};
}

cert::SignFunc lambda(const Service& s, const Context& ctx, const OrgID& org,
                      std::string_view ref) {
  // ref is copied into a string because the view's text may be gone when the callback runs.
  return [&s, ctx, org, ref = std::string(ref)](std::span<const uint8_t> to_sign) -> Result<Bytes> {
    // Read now, not earlier: a deletion requested after the caller's own
    // checks still stops this signature.
    KORVEL_TRY(refuseRetired(s, ctx, org));
    return s.Backend->Sign(WithOrg(ctx, org), ref, to_sign);
  };
}

}  // namespace korvel::signer
