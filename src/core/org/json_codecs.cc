// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/org/orgabandon.h"
#include "core/org/orgdelete_records.h"
#include "core/org/orgrecreate.h"
#include "core/org/orgring.h"
#include "core/org/orgs.h"
#include "core/org/trust.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::core::OrgDeletionPlan);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::OrgAbandon);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::OrgDeletion);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::OrgInfo);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::RecreateCheck);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::pendingTrust);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::core::OrgInfo);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::OrgRingResult);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::OrgInfo>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::OrgDeletionPlan);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::core::pendingTrust);
