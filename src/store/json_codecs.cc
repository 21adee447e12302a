// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "store/bootstrap.h"
#include "store/locks.h"
#include "store/migrate.h"

template std::string korvel::json::Marshal(korvel::store::BackupResult const&);
template std::string korvel::json::Marshal(korvel::store::LockCount const&);
template std::string korvel::json::Marshal(korvel::store::MigrateResult const&);
