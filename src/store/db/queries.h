// Queries: every generated statement of the store as one method, bound to
// one executor (the pool, a connection or a transaction). Make one with
// Queries(tx) inside a runner; it never begins, commits or scopes a
// transaction itself. Holds only the executor; thread-safety is the
// executor's.
#pragma once

#include "store/db/queries_access.h"
#include "store/db/queries_fed.h"
#include "store/db/queries_net.h"

namespace korvel::store::db {

class Queries final : public NetQuerySet, public AccessQuerySet, public FedQuerySet {
 public:
  explicit Queries(DBTX& db) : QueryBase(&db) {}
  // A new Queries over another executor; this one is left unchanged.
  Queries WithTx(DBTX& tx) const { return Queries(tx); }
};

}  // namespace korvel::store::db
