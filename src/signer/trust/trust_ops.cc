/*
 * Fills the control operation table with handlers that each pass a shared Service to one signing
 * or Owner operation. All of them go through one template, so the operations must have the same
 * shape: service, context and request in, a Result out.
 */
#include "signer/trust/trust_ops.h"

#include "signer/trust/bind_owner.h"
#include "signer/trust/controller_ops.h"
#include "signer/trust/public_keys.h"
#include "signer/trust/rotate_owner.h"
#include "signer/trust/statement.h"
#include "signer/trust/trust_doc.h"
#include "signer/trust/unbind_owner.h"

namespace korvel::signer {

namespace {

// The entry of an operation over (Service, context, request).
template <class Req, class Resp>
OpHandler bound(const Service& s, Result<Resp> (*op)(const Service&, const Context&, const Req&)) {
  // The service is captured by reference and the function pointer by value, since op is a
  // parameter that ends with this call. Req and Resp are deduced from the pointer, so a new
  // operation needs no codec arguments here.
  return typed([&s, op](const Context& ctx, const Req& req) { return op(s, ctx, req); });
}

}  // namespace

// Using one name twice would silently keep the later handler.
void AddTrustOps(Service& s, OpTable& control) {
  control.insert_or_assign("SignResponse", bound(s, &SignResponse));
  control.insert_or_assign("SignDoc", bound(s, &SignDoc));
  control.insert_or_assign("SignDiscovery", bound(s, &SignDiscovery));
  control.insert_or_assign("SignGrant", bound(s, &SignGrant));
  control.insert_or_assign("SignFedReq", bound(s, &SignFedReq));
  control.insert_or_assign("SignFedResp", bound(s, &SignFedResp));
  control.insert_or_assign("SignDNSReq", bound(s, &SignDNSReq));
  control.insert_or_assign("SignTrustDoc", bound(s, &SignTrustDoc));
  control.insert_or_assign("SignStatement", bound(s, &SignStatement));
  control.insert_or_assign("PublicKeys", bound(s, &PublicKeys));
  control.insert_or_assign("BindOwner", bound(s, &BindOwner));
  control.insert_or_assign("UnbindOwner", bound(s, &UnbindOwner));
  control.insert_or_assign("RotateOwner", bound(s, &RotateOwner));
}

}  // namespace korvel::signer
