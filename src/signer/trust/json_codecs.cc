// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signer/trust/bind_owner_records.h"
#include "signer/trust/owner_change_records.h"
#include "signer/trust/public_keys_records.h"
#include "signer/trust/trust_doc_records.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::BindOwnerResp*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::PublicKeysResp*);
template std::string korvel::json::Marshal(korvel::signer::BindOwnerReq const&);
template std::string korvel::json::Marshal(korvel::signer::OwnerBind const&);
template std::string korvel::json::Marshal(korvel::signer::OwnerRotate const&);
template std::string korvel::json::Marshal(korvel::signer::OwnerUnbind const&);
template std::string korvel::json::Marshal(korvel::signer::PublicKeysReq const&);
template std::string korvel::json::Marshal(korvel::signer::SignTrustDocReq const&);
