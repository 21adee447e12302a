// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signer/custody/escrow_object.h"
#include "signer/custody/key.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::EscrowObject*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::KeyResp*);
template std::string korvel::json::Marshal(korvel::signer::BackendAttestation const&);
template std::string korvel::json::Marshal(korvel::signer::EscrowObject const&);
template std::string korvel::json::Marshal(std::map<std::string, korvel::signer::KeyResp> const&);

template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::signer::BackendAttestation*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                std::map<std::string, korvel::signer::KeyResp>*);
