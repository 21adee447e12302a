// The CA an org's certificates are signed under, and the one signing
// callback through which every overlay certificate is signed with an org's
// CA key. Every signer operation that signs an overlay certificate picks its
// CA with caFor and signs only through lambda.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "dadaze/cert/cert.h"
#include "signer/custody/key.h"
#include "signer/service.h"
#include "store/db/models_pki.h"

namespace korvel::signer {

// The CA certificate of a CA row and the reference of the key that signs
// under it.
struct OrgCA {
  dadaze::cert::Certificate cert;
  KeyRef key_ref;
};

// Checks a CA row (the org's active one, as read by the caller) against its
// own PEM and against the key record it names, in this order:
//   - the PEM must parse: "ca pem: <the parser's error>";
//   - its fingerprint must equal the row's ca_sha, it must be a CA and its
//     curve Curve25519: "signer: CA row doesn't match its PEM";
//   - the key record of row.signer_key_ref is read (Records->GetKey, with
//     the org in the context); its failure is returned as it is;
//   - the record must be this org's, of class "ca", and hold exactly the
//     certificate's public key: "signer: CA key ref isn't this org's CA key
//     for this PEM".
// Reads the key record only; nothing is written.
Result<OrgCA> caFor(const Service& s, const Context& ctx, const OrgID& org,
                    const store::db::Ca& row);

// The signing callback handed to dadaze::cert::Sign for a certificate
// signed with the org's key `ref`. Called with the bytes to sign, it
//   1. runs refuseRetired for the org (at the moment of signing, after any
//      earlier check of the request) and returns its refusal unchanged;
//   2. returns Backend->Sign of the bytes with `ref`, under WithOrg(ctx,
//      org), its error unchanged.
// The callback copies ctx, org and ref and keeps a reference to s: use it
// only while s lives. Callers wrap a failure of cert::Sign as
// their Part says (IssueCert: "sign: %w").
dadaze::cert::SignFunc lambda(const Service& s, const Context& ctx, const OrgID& org,
                              std::string_view ref);

}  // namespace korvel::signer
