// A DNS-delegation trigger body: the one JSON object {org, op, ts, nonce}
// that control's DNS authority sends to the delegation worker, as the signer
// reads it before signing those exact bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::signer {

struct delegationTrigger {
  std::string org;  // the org's handle: its zone's DNS label
  std::string op;   // "upsert" or "remove"
  std::string ts;   // RFC 3339
  std::string nonce;
};

// The body as one trigger object: at most 512 bytes, "{" first, no member
// but the four (names matched exactly), none given twice, each a string, and
// nothing but white space after it. Else "signer: a delegation trigger is
// one {org, op, ts, nonce} object".
Result<delegationTrigger> parseTrigger(std::string_view body);

// Ok when org is a DNS label that is not reserved (nor "xn--" or "_" first)
// and op is "upsert" or "remove"; else "signer: delegation trigger %q %q
// refused" (op, then org).
Status checkTriggerLabel(const delegationTrigger& t);

}  // namespace korvel::signer
