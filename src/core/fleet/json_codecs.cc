// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/fleet/handoff.h"
#include "core/fleet/orgv4.h"

template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::core::HandoffClaimRecord*);
template std::string korvel::json::Marshal(korvel::core::OrgV4Info const&);
