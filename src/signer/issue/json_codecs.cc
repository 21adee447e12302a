// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signer/issue/records.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::CreateCAReq*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::CreateCAResp*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signer::IssueCertResp*);
template std::string korvel::json::Marshal(korvel::signer::CreateAnchorReq const&);
template std::string korvel::json::Marshal(korvel::signer::CreateCAReq const&);
template std::string korvel::json::Marshal(korvel::signer::CreateCAResp const&);
template std::string korvel::json::Marshal(korvel::signer::IssueCertReq const&);
