// Every statement of the query set, in one list, so that one test can
// PREPARE them all against the migrated schema.
#pragma once

#include <vector>

#include "store/db/query_base.h"

namespace korvel::store::db {

const std::vector<NamedStatement>& AllStatements();

}  // namespace korvel::store::db
