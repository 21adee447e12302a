// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/home/homeswitch.h"
#include "core/home/visit.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::HomeSourceState);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::VisitReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::VisitResp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::core::VisitReq);
