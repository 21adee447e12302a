// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "importv0/export.h"
#include "importv0/handoff.h"
#include "importv0/importer.h"
#include "importv0/legacy_trust.h"
#include "importv0/shadow.h"
#include "importv0/verify.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::importv0::Check);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::importv0::CohortDevice);

KORVEL_JSON_INSTANTIATE(Marshal, korvel::importv0::HandoffReport);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::importv0::Prepared);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::importv0::Report);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::importv0::ShadowReport);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::importv0::VerifyReport);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::importv0::Blocklist);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::importv0::Catalogs);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::importv0::DeviceLine);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::importv0::Manifest);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::importv0::OrgFile);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::importv0::RowLine);
