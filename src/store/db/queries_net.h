// The query files of the net group joined into one mixin of Queries.
#pragma once

#include "store/db/query_base.h"

namespace korvel::store::db {

class NetQuerySet : protected virtual QueryBase {};

}  // namespace korvel::store::db
