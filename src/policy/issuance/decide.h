// The certificate issuance decision: whether an overlay certificate may be
// signed for a machine, and with what contents. A pure function of its
// request (no database, clock or random source): safe from any thread.
#pragma once

#include "base/error.h"
#include "policy/issuance/records.h"

namespace korvel::policy::issuance {

// The decision for one request, or an error that is always a Refusal (match
// it with Is(err, kErrIssuanceRefused), read it with As<Refusal>). The checks
// run in a fixed order and the first failing one is the answer.
Result<Decision> Decide(const Request& req);

}  // namespace korvel::policy::issuance
