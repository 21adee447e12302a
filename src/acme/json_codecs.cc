// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "acme/client.h"
#include "base/json_impl.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::acme::Directory*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::acme::Problem*);
template std::string korvel::json::Marshal(korvel::acme::Directory const&);
template std::string korvel::json::Marshal(korvel::acme::Problem const&);
