// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "adminclient/wire.h"
#include "base/json_impl.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::adminclient::Response*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::adminclient::SignupTerms*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::adminclient::StepUpTicket*);
template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                std::vector<korvel::adminclient::VerbInfo>*);
template std::string korvel::json::Marshal(std::vector<korvel::adminclient::BatchItem> const&);
