// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "bugreport/case.h"
#include "bugreport/report.h"

template korvel::Status korvel::json::FromValue(boost::json::value const&,
                                                korvel::bugreport::Case*);
template std::string korvel::json::Marshal(korvel::bugreport::Case const&);
template std::string korvel::json::Marshal(korvel::bugreport::ErrorEnvelope const&);
template std::string korvel::json::Marshal(korvel::bugreport::Report const&);
