// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/ports/edge_plane.h"
#include "core/ports/jobs.h"
#include "core/ports/placement_records.h"
#include "core/ports/releases.h"
#include "core/ports/sitenode_release.h"

// Each line compiles one codec for one exact type and one direction, to match the
// KORVEL_JSON_EXTERN in the header that declares the record. An extern with no line to match it
// here leaves its callers with an undefined symbol at link time, so the two are added and removed
// together.
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::ReapPlan);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::BugWatchCounts);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::RingsMirror);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::Rollout);
// To the templates an optional or a vector is a type of its own, so the line for Rollout doesn't
// cover this one. The optional keeps a missing list apart from an empty one.
KORVEL_JSON_INSTANTIATE(Marshal, std::optional<std::vector<korvel::core::Rollout>>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::RolloutStatus);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::PlacementView);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::PlacementView>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::PlacementReport);
KORVEL_JSON_INSTANTIATE(Marshal, std::optional<korvel::core::PlacementReport>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::ReplaceResult);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::RestartResult);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::HostView);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::HostView>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::NodeVerdict>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::AuditLockReport);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::ReleaseStatus);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::RecreateFacts);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::EdgeIgnitionResp);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::SiteNodeListing);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::SiteNodeShow);
// The one decoder in the list: SiteNodeShow is read back from JSON too, while the other lines only
// encode.
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::core::SiteNodeShow);
