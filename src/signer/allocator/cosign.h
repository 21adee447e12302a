// AllocatorCosign: checks a registry statement against the registry as
// folded from the database and adds the allocator's signature to it.
#pragma once

#include "signer/allocator/records.h"
#include "signer/rpc/controller_signer.h"
#include "signer/service.h"

namespace korvel::signer {

// The statement envelope with the allocator's signature added. Takes no
// lock and writes nothing but its audit row.
Result<EnvelopeResp> AllocatorCosign(const Service& s, const Context& ctx,
                                     const AllocatorCosignReq& req);

}  // namespace korvel::signer
