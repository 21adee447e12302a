// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "dnsauth/server.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::dnsauth::Req);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::dnsauth::Req);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::dnsauth::Resp);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::dnsauth::Resp);
