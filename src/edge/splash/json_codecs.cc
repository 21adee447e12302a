// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "edge/splash/splash.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::edge::splash::State*);
template std::string korvel::json::Marshal(korvel::edge::splash::State const&);
