// AllocatorAppend: seals the next registry log entry for a co-signed
// statement, never two different entries under one gseq: the head file
// records each gseq sealed before the answer leaves, and an append whose
// gseq is not above it is refused as a fork.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "signer/service.h"

namespace korvel::signer {

struct AllocatorAppendReq {
  Bytes envelope;  // the co-signed statement envelope
};
BOOST_DESCRIBE_STRUCT(AllocatorAppendReq, (), (envelope))

struct AllocatorAppendResp {
  Bytes entry;  // the sealed "registry-entry" envelope
  int64_t gseq = 0;
  std::string hash;
};
BOOST_DESCRIBE_STRUCT(AllocatorAppendResp, (), (entry, gseq, hash))

// Runs wholly under the allocator lock, the signature included.
Result<AllocatorAppendResp> AllocatorAppend(const Service& s, const Context& ctx,
                                            const AllocatorAppendReq& req);

}  // namespace korvel::signer
