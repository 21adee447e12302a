// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/bugs/fixed.h"
#include "core/bugs/intake.h"
#include "core/bugs/status.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::BugListItem);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::BugShown);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::BugWatchCount);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::BugWatchStatusAnswer);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::BugWithdrawn);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::BugDay>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::BugFixed);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::BugReleased);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::BugSubmitted);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::BugListItem>);
