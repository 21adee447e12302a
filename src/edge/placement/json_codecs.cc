// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "edge/placement/reconciler.h"
#include "edge/placement/rollout.h"
#include "edge/placement/views.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::edge::placement::HostView);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::edge::placement::PlacementView);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::edge::placement::Report);

KORVEL_JSON_INSTANTIATE(Marshal, korvel::edge::placement::ReplaceResult);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::edge::placement::RestartResult);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::edge::placement::Rollout);
KORVEL_JSON_INSTANTIATE(Marshal, std::optional<korvel::edge::placement::Report>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::edge::placement::RolloutStatus);
KORVEL_JSON_INSTANTIATE(Marshal, std::optional<std::vector<korvel::edge::placement::Rollout>>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::edge::placement::HostView>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::edge::placement::PlacementView>);
