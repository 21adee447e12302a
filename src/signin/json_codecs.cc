// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "signin/check.h"
#include "signin/consent.h"
#include "signin/flow.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::signin::Endpoints*);

template std::string korvel::json::Marshal(korvel::signin::CheckReport const&);
template std::string korvel::json::Marshal(korvel::signin::ConsentResult const&);
