// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "cliprofile/join.h"
#include "cliprofile/visit.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::cliprofile::VisitVoucher);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::cliprofile::joinProofResult);
