// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "auditexport/hash.h"
#include "auditexport/page.h"
#include "base/json_impl.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::auditexport::Manifest);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::auditexport::Row);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::auditexport::Manifest);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::auditexport::Row);

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::auditexport::Page);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::auditexport::Span);

KORVEL_JSON_INSTANTIATE(Marshal, korvel::auditexport::Span);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::auditexport::Page);
