// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "jobs/env.h"
#include "jobs/runner.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::jobs::LadderMirror*);
template std::string korvel::json::Marshal(korvel::jobs::AuditLockReport const&);

template std::string korvel::json::Marshal(std::vector<korvel::jobs::NodeVerdict> const&);
