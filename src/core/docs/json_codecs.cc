// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "core/docs/names.h"
#include "core/docs/render_grants.h"

template std::string korvel::json::Marshal(korvel::core::NameInfo const&);
template std::string korvel::json::Marshal(std::vector<korvel::core::namesZone> const&);
