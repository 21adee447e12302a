// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "jobs/env.h"
#include "jobs/runner.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::jobs::LadderMirror);

KORVEL_JSON_INSTANTIATE(Marshal, korvel::jobs::LadderMirror);
