// IssueTechCert: a tech's short-lived overlay certificate in the group
// "tech" under the org's active CA. The signer believes nothing control
// says about the person: it re-verifies the tech's own signed request, a
// passkey assertion made for this very request, the person and device
// checks, the org's tech limits and, past them, an Admin's signed
// over-limit approval; then, under a per-person advisory lock, it checks
// again that the person has no live certificate (and, without an approval,
// that the 24-hour count still allows one) before it writes the row.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "signer/mint/records.h"
#include "signer/service.h"

namespace korvel::signer {

// Every refusal reads "signer: tech mint refused: <text>" and, from the
// envelope check on, leaves one "IssueTechCert.refused" audit row whose
// subject is the mint id (store failures, the CA check and the signature
// leave none). A success writes the live certificate row and the
// "IssueTechCert" audit row, which spends the request's nonce and any
// approval it names.
Result<IssueTechCertResp> IssueTechCert(Service& s, const Context& ctx,
                                        const IssueTechCertReq& req);

}  // namespace korvel::signer
