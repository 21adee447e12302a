// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "bugreport/case.h"
#include "bugreport/guide.h"
#include "bugreport/prefilter.h"
#include "bugreport/report.h"

KORVEL_JSON_INSTANTIATE(FromValue, korvel::bugreport::Case);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::bugreport::Case);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::bugreport::ErrorEnvelope);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::bugreport::Report);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::bugreport::Guide);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::bugreport::PrefilterResult);
