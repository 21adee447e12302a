// AllocatorAppend: seals the next registry log entry for a co-signed
// statement, never two different entries under one gseq: the head file
// records each gseq sealed before the answer leaves, and an append whose
// gseq is not above it is refused as a fork.
#pragma once

#include "signer/allocator/records.h"
#include "signer/service.h"

namespace korvel::signer {

// Runs wholly under the allocator lock, the signature included.
Result<AllocatorAppendResp> AllocatorAppend(const Service& s, const Context& ctx,
                                            const AllocatorAppendReq& req);

}  // namespace korvel::signer
