// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/bugs/intake.h"
#include "core/bugs/status.h"

template std::string korvel::json::Marshal(korvel::core::BugListItem const&);
template std::string korvel::json::Marshal(korvel::core::BugShown const&);
template std::string korvel::json::Marshal(korvel::core::BugWatchCount const&);
template std::string korvel::json::Marshal(korvel::core::BugWatchStatusAnswer const&);
template std::string korvel::json::Marshal(korvel::core::BugWithdrawn const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::BugDay> const&);
