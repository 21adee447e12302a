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

template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                std::vector<korvel::adminclient::BatchItem>*);
template std::string korvel::json::Marshal(korvel::adminclient::Arg const&);
template std::string korvel::json::Marshal(korvel::adminclient::BatchItem const&);
template std::string korvel::json::Marshal(korvel::adminclient::BatchResult const&);
template std::string korvel::json::Marshal(korvel::adminclient::LegalText const&);
template std::string korvel::json::Marshal(korvel::adminclient::Response const&);
template std::string korvel::json::Marshal(korvel::adminclient::StepUpTicket const&);
template std::string korvel::json::Marshal(korvel::adminclient::VerbInfo const&);
template std::string korvel::json::Marshal(std::vector<korvel::adminclient::Arg> const&);
