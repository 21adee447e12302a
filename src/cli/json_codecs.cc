// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "cli/describe.h"
#include "cli/opchannel.h"
#include "cli/setup.h"
#include "cli/sitenodefetch.h"
#include "cli/standup_plan.h"

KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::cli::arg>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::cli::command);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::cli::helpDoc);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::cli::opResults);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::cli::command>);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::cli::opResults);
KORVEL_JSON_INSTANTIATE(UnmarshalStrict, korvel::cli::opRequests);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::cli::siteNodeFetched);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::cli::standupPlan);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::cli::setupStep>);
KORVEL_JSON_INSTANTIATE(Unmarshal, std::vector<korvel::cli::standupProfile>);
KORVEL_JSON_INSTANTIATE(Unmarshal, std::vector<korvel::cli::standupRule>);
KORVEL_JSON_INSTANTIATE(UnmarshalStrict, korvel::cli::setupPlan);
