// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/people/emergency.h"
#include "core/people/legal.h"
#include "core/people/passkeys.h"
#include "core/people/ssooff.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::SSOOffResult);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::RemovedPasskey);
KORVEL_JSON_INSTANTIATE(Marshal, struct korvel::core::SignupTerms);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::PersonPasskey>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::EmergencyKey);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::EmergencyKey>);
