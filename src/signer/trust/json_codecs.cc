// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signer/trust/bind_owner_records.h"
#include "signer/trust/owner_change_records.h"
#include "signer/trust/public_keys_records.h"
#include "signer/trust/statement_records.h"
#include "signer/trust/trust_doc_records.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::OwnerBind);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::OwnerRotate);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::signer::OwnerUnbind);
