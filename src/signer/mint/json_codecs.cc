// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signer/mint/records.h"

template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::signer::IssueTechCertResp*);
template std::string korvel::json::Marshal(korvel::signer::IssueTechCertReq const&);
