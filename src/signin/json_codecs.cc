// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signin/check.h"
#include "signin/consent.h"
#include "signin/flow.h"
#include "signin/sso.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signin::Endpoints);

KORVEL_JSON_INSTANTIATE(Marshal, korvel::signin::CheckReport);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signin::ConsentResult);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signin::SSO);
