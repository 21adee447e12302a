// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "auditexport/hash.h"
#include "auditexport/page.h"
#include "base/json_impl.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::auditexport::Manifest*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::auditexport::Row*);
template std::string korvel::json::Marshal(korvel::auditexport::Manifest const&);
template std::string korvel::json::Marshal(korvel::auditexport::Row const&);

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::auditexport::Page*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::auditexport::Span*);

template std::string korvel::json::Marshal(korvel::auditexport::Span const&);
