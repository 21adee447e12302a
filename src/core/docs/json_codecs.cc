// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/docs/names.h"
#include "core/docs/org_zone.h"
#include "core/docs/render_grants.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::NameInfo);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::namesZone>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::OrgZone);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::NameInfo>);
