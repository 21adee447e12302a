// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "render/profile/korvel.h"
#include "render/profile/v0compat.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::render::profile::EgressEntry);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::render::profile::V0Policy);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::render::profile::KorvelProfile);
