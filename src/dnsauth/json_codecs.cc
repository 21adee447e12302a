// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "dnsauth/server.h"

template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::dnsauth::Req*);
template std::string korvel::json::Marshal(korvel::dnsauth::Req const&);
template std::string korvel::json::Marshal(korvel::dnsauth::Resp const&);
