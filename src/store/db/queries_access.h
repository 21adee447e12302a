// The query files of the access group joined into one mixin of Queries:
// access, tech, identity, jobs, users and homeapproval. Holds nothing but
// the executor; thread-safety is the executor's.
#pragma once

#include "store/db/access.h"
#include "store/db/homeapproval.h"
#include "store/db/identity.h"
#include "store/db/jobs.h"
#include "store/db/query_base.h"
#include "store/db/tech.h"
#include "store/db/users.h"

namespace korvel::store::db {

class AccessQuerySet : public AccessQueries,
                       public TechQueries,
                       public IdentityQueries,
                       public JobsQueries,
                       public UsersQueries,
                       public HomeApprovalQueries {};

}  // namespace korvel::store::db
