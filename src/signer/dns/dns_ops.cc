/*
 * Registers the SignDelegation handler, which holds a reference to the caller's Service rather
 * than a copy, so later changes to it take effect.
 */
#include "signer/dns/dns_ops.h"

#include "signer/dns/sign_delegation.h"

namespace korvel::signer {

void AddDNSOps(Service& s, OpTable& control) {
  const Service& cs = s;
  control.insert_or_assign("SignDelegation",
                           typed([&cs](const Context& ctx, const SignDelegationReq& req) {
                             return SignDelegation(cs, ctx, req);
                           }));
}

}  // namespace korvel::signer
