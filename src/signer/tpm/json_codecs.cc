// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signer/tpm/kek.h"
#include "signer/tpm/reseal.h"

KORVEL_JSON_INSTANTIATE(FromValue, korvel::signer::PCRMap);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::kekMeta);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::PCRMap);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::kekMeta);

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::ResealBundle);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::ResealRequest);
