// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "edge/placement/reconciler.h"
#include "edge/placement/rollout.h"
#include "edge/placement/views.h"

template std::string korvel::json::Marshal(korvel::edge::placement::HostView const&);
template std::string korvel::json::Marshal(korvel::edge::placement::PlacementView const&);
template std::string korvel::json::Marshal(korvel::edge::placement::Report const&);

template std::string korvel::json::Marshal(korvel::edge::placement::ReplaceResult const&);
template std::string korvel::json::Marshal(korvel::edge::placement::RestartResult const&);
template std::string korvel::json::Marshal(korvel::edge::placement::Rollout const&);
template std::string korvel::json::Marshal(std::optional<korvel::edge::placement::Report> const&);
