/*
 * Registers the three retire operations by name, replacing any handler already there. Each handler
 * keeps a reference to the service, which must therefore outlive the table.
 */
#include "signer/retire/retire.h"

namespace korvel::signer {

namespace {

template <class Req>
OpHandler bound(const Service& s,
                Result<OrgRetireResp> (*op)(const Service&, const Context&, const Req&)) {
  return typed([&s, op](const Context& ctx, const Req& req) { return op(s, ctx, req); });
}

}  // namespace

void AddRetireOps(Service& s, OpTable& control) {
  control.insert_or_assign("RequestOrgRetire", bound(s, &RequestOrgRetire));
  control.insert_or_assign("CancelOrgRetire", bound(s, &CancelOrgRetire));
  control.insert_or_assign("DestroyOrgKeys", bound(s, &DestroyOrgKeys));
}

}  // namespace korvel::signer
