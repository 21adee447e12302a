// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/edge/ignition.h"
#include "core/edge/sitenode.h"
#include "core/edge/verdicts.h"

template std::string korvel::json::Marshal(korvel::core::DocVerdict const&);
template std::string korvel::json::Marshal(korvel::core::RecreateFacts const&);
template std::string korvel::json::Marshal(korvel::core::SiteNodeListing const&);
