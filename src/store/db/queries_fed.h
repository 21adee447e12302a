// The query files of the fed group (audit, grants and federation, change
// requests, legal acceptances, bug reports and API keys) joined into one
// mixin of Queries. Holds only the executor; thread-safety is the executor's.
#pragma once

#include "store/db/apikeys.h"
#include "store/db/audit.h"
#include "store/db/bugfiling.h"
#include "store/db/bugremoval.h"
#include "store/db/bugs.h"
#include "store/db/bugwatch.h"
#include "store/db/grants.h"
#include "store/db/legal.h"
#include "store/db/query_base.h"
#include "store/db/requests.h"

namespace korvel::store::db {

class FedQuerySet : public AuditQueries,
                    public GrantsQueries,
                    public RequestsQueries,
                    public LegalQueries,
                    public BugsQueries,
                    public BugfilingQueries,
                    public BugremovalQueries,
                    public BugwatchQueries,
                    public ApikeysQueries {};

}  // namespace korvel::store::db
