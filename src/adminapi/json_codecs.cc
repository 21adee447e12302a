// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "adminapi/tls_issuer.h"
#include "adminapi/verbs.h"
#include "adminapi/verbs_device.h"
#include "base/json_impl.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::adminapi::Verb);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::adminapi::Verb>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::adminapi::JoinCodeEntry>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::adminapi::TLSResult);
