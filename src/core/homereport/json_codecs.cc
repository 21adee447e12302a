// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/homereport/homeauditreport.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::core::HomeAuditReport);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::HomeAuditReport);

KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::HomeAuditBind);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::HomeAuditPair);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::HomeAuditPair>);
