// The query files of the access group joined into one mixin of Queries.
#pragma once

#include "store/db/query_base.h"

namespace korvel::store::db {

class AccessQuerySet : protected virtual QueryBase {};

}  // namespace korvel::store::db
