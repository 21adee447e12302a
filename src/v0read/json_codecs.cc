// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "v0read/diff.h"
#include "v0read/parity.h"
#include "v0read/read.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::v0read::DeviceDiff);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::v0read::Port);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::v0read::ReachMap);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::v0read::Read);
KORVEL_JSON_INSTANTIATE(Marshal, struct korvel::v0read::InfraParity);
KORVEL_JSON_INSTANTIATE(Unmarshal, std::vector<korvel::v0read::Placement>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::v0read::PolicyDiff);
