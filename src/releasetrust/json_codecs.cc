// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "releasetrust/trust.h"

template korvel::Status korvel::json::UnmarshalStrict(std::string_view,
                                                      korvel::releasetrust::File*);
template korvel::Status korvel::json::UnmarshalStrict(std::string_view,
                                                      korvel::releasetrust::PubFile*);
template std::string korvel::json::Marshal(korvel::releasetrust::File const&);

template std::string korvel::json::Marshal(korvel::releasetrust::PubFile const&);
