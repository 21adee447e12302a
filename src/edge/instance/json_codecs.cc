// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "edge/instance/files.h"
#include "edge/instance/instance.h"

template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::edge::instance::CodeFile*);
template std::string korvel::json::Marshal(korvel::edge::instance::StatusRecord const&);

template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::edge::instance::StatusRecord*);
template std::string korvel::json::Marshal(korvel::edge::instance::CodeFile const&);
template std::string korvel::json::Marshal(korvel::edge::instance::IdentityFile const&);
template std::string korvel::json::Marshal(korvel::edge::instance::Params const&);
