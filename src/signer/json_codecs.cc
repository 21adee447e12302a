// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signer/config.h"
#include "signer/service.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::EmptyReq);

KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::EmptyReq);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::FileConfig);
