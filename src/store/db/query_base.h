// The common base of the generated query set. Each query file contributes
// one mixin class (AccessQueries, OrgsQueries, ...) that derives virtually
// from QueryBase and runs its fixed SQL texts on db() with the four shapes
// of store/record.h. Queries (queries.h) joins every mixin over one
// executor. A query set holds nothing but the executor, so it may be used
// from as many threads as the executor allows.
#pragma once

#include <string_view>
#include <vector>

#include "store/conn.h"
#include "store/record.h"

namespace korvel::store::db {

class QueryBase {
 public:
  DBTX& db() const { return *db_; }

 protected:
  QueryBase() = default;
  explicit QueryBase(DBTX* db) : db_(db) {}
  DBTX* db_ = nullptr;
};

// One statement of the query set: its name and its whole fixed text,
// "-- name: " header line included.
struct NamedStatement {
  std::string_view name;
  std::string_view text;
};

}  // namespace korvel::store::db
