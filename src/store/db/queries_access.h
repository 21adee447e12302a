// The query files of the access group joined into one mixin of Queries:
// access, tech, identity, jobs, users and homeapproval. Holds nothing but
// the executor; thread-safety is the executor's.
#pragma once

#include "store/db/access.h"
#include "store/db/query_base.h"

namespace korvel::store::db {

class AccessQuerySet : public AccessQueries {};

}  // namespace korvel::store::db
