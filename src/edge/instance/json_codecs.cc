// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "edge/instance/files.h"
#include "edge/instance/instance.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::edge::instance::CodeFile);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::edge::instance::StatusRecord);

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::edge::instance::StatusRecord);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::edge::instance::CodeFile);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::edge::instance::IdentityFile);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::edge::instance::Params);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::edge::instance::IdentityFile);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::edge::instance::Params);
