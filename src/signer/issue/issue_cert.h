// IssueCert: a device's overlay certificate under its org's active CA. The
// signer trusts none of control's reasoning: it re-reads every row the
// decision rests on in one org transaction, runs the issuance decision
// itself, re-derives a gateway's unsafe networks and refuses (never
// narrows) anything else, signs through lambda, and stores the certificate
// as staged.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "signer/issue/records.h"
#include "signer/service.h"

namespace korvel::signer {

// A refusal by the decision or by the unsafe-network check writes one
// "IssueCert.refused" audit row (and no certificate row); a signed
// certificate is stored as staged (an existing row of the same fingerprint
// is kept) and audited as "IssueCert".
Result<IssueCertResp> IssueCert(const Service& s, const Context& ctx, const IssueCertReq& req);

}  // namespace korvel::signer
