// The wire records of AllocatorCosign and AllocatorAppend, apart from the
// operations so that control can call them without the signer's server
// headers. Plain values.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "base/json.h"

namespace korvel::signer {

struct AllocatorCosignReq {
  Bytes envelope;  // the registry statement envelope
};
BOOST_DESCRIBE_STRUCT(AllocatorCosignReq, (), (envelope))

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

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::AllocatorAppendResp);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::AllocatorAppendReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::AllocatorCosignReq);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::AllocatorAppendReq);
KORVEL_JSON_EXTERN(Marshal, korvel::signer::AllocatorCosignReq);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::AllocatorAppendResp);
