// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "edge/device/device.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::edge::device::State);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::edge::device::State);
