// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signer/custody/escrow_object.h"
#include "signer/custody/key.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::EscrowObject);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::BackendAttestation);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::EscrowObject);
KORVEL_JSON_INSTANTIATE(Marshal, std::map<std::string, korvel::signer::KeyResp>);

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::signer::BackendAttestation);
KORVEL_JSON_INSTANTIATE(Unmarshal, std::map<std::string, korvel::signer::KeyResp>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::KeyResp);
