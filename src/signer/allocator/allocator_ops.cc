/*
 * Registers the two allocator operations, wrapping each handler in typed() so that it receives a
 * request struct.
 */
#include "signer/allocator/allocator_ops.h"

#include "signer/allocator/append.h"
#include "signer/allocator/cosign.h"

namespace korvel::signer {

void AddAllocatorOps(Service& s, OpTable& control) {
  // The lambdas capture this reference by reference and so refer to the caller's Service itself,
  // with const access only.
  const Service& cs = s;
  control.insert_or_assign("AllocatorCosign",
                           typed([&cs](const Context& ctx, const AllocatorCosignReq& req) {
                             return AllocatorCosign(cs, ctx, req);
                           }));
  control.insert_or_assign("AllocatorAppend",
                           typed([&cs](const Context& ctx, const AllocatorAppendReq& req) {
                             return AllocatorAppend(cs, ctx, req);
                           }));
}

}  // namespace korvel::signer
