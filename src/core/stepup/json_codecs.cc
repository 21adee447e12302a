// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/stepup/posture.h"
#include "core/stepup/requests.h"
#include "core/stepup/selfserve_limits.h"
#include "core/stepup/stepup.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::core::RequestItem);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::PostureView);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::RequestItem);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::RequestText);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::RequestView);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::SelfServeLimits);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::StepUpTicket);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::PostureMove);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::SelfServeLimit);
KORVEL_JSON_INSTANTIATE(Unmarshal, std::vector<korvel::core::RequestItem>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::core::RequestItem>);
