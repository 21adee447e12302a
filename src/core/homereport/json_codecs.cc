// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/homereport/homeauditreport.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::core::HomeAuditReport*);
template std::string korvel::json::Marshal(korvel::core::HomeAuditReport const&);

template std::string korvel::json::Marshal(korvel::core::HomeAuditBind const&);
template std::string korvel::json::Marshal(korvel::core::HomeAuditPair const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::HomeAuditPair> const&);
