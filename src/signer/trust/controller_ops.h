// The seven controller operations: each seals one JSON body under the
// instance's controller key, with the one envelope purpose of the
// operation, after the common checks (strict JSON, protocol v1) and the
// body check that belongs to that purpose. They write no audit row.
// Thread-safe.
#pragma once

#include "signer/rpc/controller_signer.h"
#include "signer/service.h"

namespace korvel::signer {

// "ctl-resp": the body carries req.
Result<EnvelopeResp> SignResponse(const Service& s, const Context& ctx,
                                  const SignControllerReq& req);
// "doc": a known kind; node and placement documents are critical.
Result<EnvelopeResp> SignDoc(const Service& s, const Context& ctx, const SignControllerReq& req);
// "disc": pv may also be a list of integers.
Result<EnvelopeResp> SignDiscovery(const Service& s, const Context& ctx,
                                   const SignControllerReq& req);
// "grant": a known kind, an id and seq >= 1.
Result<EnvelopeResp> SignGrant(const Service& s, const Context& ctx, const SignControllerReq& req);
// "fed-req": names from and to.
Result<EnvelopeResp> SignFedReq(const Service& s, const Context& ctx, const SignControllerReq& req);
// "fed-resp": an intake refusal of the fixed member set.
Result<EnvelopeResp> SignFedResp(const Service& s, const Context& ctx,
                                 const SignControllerReq& req);
// "dns-req": names its zone.
Result<EnvelopeResp> SignDNSReq(const Service& s, const Context& ctx, const SignControllerReq& req);

}  // namespace korvel::signer
