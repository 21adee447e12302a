/*
 * Copies the body into a request, calls the signer through C and hands back the signature alone,
 * dropping the response's kid and pub.
 */
#include "signer/dns/delegation_signer.h"

#include "signer/dns/sign_delegation.h"

namespace korvel::signer {

Result<Bytes> DelegationSigner::SignDelegation(const Context& ctx,
                                               std::span<const uint8_t> body) const {
  SignDelegationResp resp;
  KORVEL_TRY(C.Call(ctx, "SignDelegation",
                    SignDelegationReq{.body = Bytes(body.begin(), body.end())}, &resp));
  return resp.sig;
}

}  // namespace korvel::signer
