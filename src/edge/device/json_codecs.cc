// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "edge/device/device.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::edge::device::State*);
template std::string korvel::json::Marshal(korvel::edge::device::State const&);
