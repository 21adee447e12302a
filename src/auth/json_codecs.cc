// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "auth/approval.h"
#include "auth/jwk.h"
#include "base/json_impl.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::auth::Jwk);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::auth::OwnerApproval);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::auth::OwnerApproval);

KORVEL_JSON_INSTANTIATE(FromValue, korvel::auth::OwnerApproval);
