// Queries: the generated statements bound to one executor (the pool, a
// connection or a transaction). It holds nothing but that executor, so it
// may be used from as many threads as the executor allows. Query methods
// run their fixed SQL text on db() with QueryOne/QueryMany/ExecOnly/
// ExecRows of store/record.h.
#pragma once

#include "store/conn.h"

namespace korvel::store {

class Tx;

class Queries {
 public:
  explicit Queries(DBTX* db) : db_(db) {}
  DBTX& db() const { return *db_; }

 private:
  DBTX* db_;
};

// A Queries over any executor.
inline Queries New(DBTX& db) { return Queries(&db); }
// A new Queries over a transaction; `q` itself is left unchanged.
Queries WithTx(const Queries& q, Tx& tx);

}  // namespace korvel::store
