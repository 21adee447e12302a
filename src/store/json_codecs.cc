// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "store/bootstrap.h"
#include "store/locks.h"
#include "store/migrate.h"

KORVEL_JSON_INSTANTIATE(Marshal, korvel::store::BackupResult);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::store::LockCount);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::store::MigrateResult);
