// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "approvalprompt/prompt.h"
#include "base/json_impl.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::approvalprompt::View*);
template std::string korvel::json::Marshal(korvel::approvalprompt::View const&);
