// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/org/orgabandon.h"
#include "core/org/orgdelete_records.h"
#include "core/org/orgrecreate.h"
#include "core/org/orgs.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::core::OrgDeletionPlan*);
template std::string korvel::json::Marshal(korvel::core::OrgAbandon const&);
template std::string korvel::json::Marshal(korvel::core::OrgDeletion const&);
template std::string korvel::json::Marshal(korvel::core::OrgInfo const&);
template std::string korvel::json::Marshal(korvel::core::RecreateCheck const&);
