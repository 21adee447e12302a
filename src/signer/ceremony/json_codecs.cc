// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signer/ceremony/files.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, struct korvel::signer::ImportRequest);
KORVEL_JSON_INSTANTIATE(Marshal, struct korvel::signer::ImportBundle);
KORVEL_JSON_INSTANTIATE(Marshal, struct korvel::signer::ImportRequest);
KORVEL_JSON_INSTANTIATE(Unmarshal, struct korvel::signer::ImportBundle);
