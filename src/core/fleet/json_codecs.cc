// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/fleet/codes.h"
#include "core/fleet/device_release.h"
#include "core/fleet/handoff.h"
#include "core/fleet/orgv4.h"
#include "core/fleet/overview.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::core::HandoffClaimRecord);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::OrgV4Info);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::MintCodeResp);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::ForgottenDevice>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::Overview);
