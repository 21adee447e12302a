// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/bundle/export.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::core::OrgBundle*);
template std::string korvel::json::Marshal(korvel::core::OrgBundle const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::BundleDevice> const&);
