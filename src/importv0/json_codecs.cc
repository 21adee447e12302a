// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "importv0/handoff.h"
#include "importv0/importer.h"
#include "importv0/legacy_trust.h"
#include "importv0/shadow.h"
#include "importv0/verify.h"

template std::string korvel::json::Marshal(korvel::importv0::Check const&);
template std::string korvel::json::Marshal(korvel::importv0::CohortDevice const&);

template std::string korvel::json::Marshal(korvel::importv0::HandoffReport const&);
template std::string korvel::json::Marshal(korvel::importv0::Prepared const&);
template std::string korvel::json::Marshal(korvel::importv0::Report const&);
template std::string korvel::json::Marshal(korvel::importv0::ShadowReport const&);
