// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "auth/approval.h"
#include "auth/jwk.h"
#include "base/json_impl.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::auth::Jwk*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::auth::OwnerApproval*);
template std::string korvel::json::Marshal(korvel::auth::OwnerApproval const&);

template korvel::Status korvel::json::FromValue(boost::json::value const&,
                                                korvel::auth::OwnerApproval*);
