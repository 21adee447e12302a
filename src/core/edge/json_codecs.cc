// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/edge/verdicts.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::core::DocVerdict);
