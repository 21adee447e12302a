// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/edge/ignition.h"
#include "core/edge/sitenode.h"
#include "core/edge/verdicts.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::DocVerdict);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::RecreateFacts);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::SiteNodeListing);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::EdgeIgnitionResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::SiteNodeShow);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::core::SiteNodeShow);
