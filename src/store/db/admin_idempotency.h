// The admin API's idempotency records: one answer per scoped key, written
// once and read back for a retried write. Instance-wide (no org row
// security); run in an instance transaction. Constant descriptors run with
// Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/json.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct GetAdminIdempotencyParams {
  std::string key;
  std::string noun;
  std::string verb;
};
BOOST_DESCRIBE_STRUCT(GetAdminIdempotencyParams, (), (key, noun, verb))

// A record stored under the key for another verb is no record for this one.
inline constexpr One<json::RawJson, GetAdminIdempotencyParams> GetAdminIdempotency{
    R"sql(-- name: GetAdminIdempotency :one
SELECT result FROM admin_idempotency
WHERE key = $1 AND noun = $2 AND verb = $3
)sql"};

struct InsertAdminIdempotencyParams {
  std::string key;
  std::string noun;
  std::string verb;
  json::RawJson result;
};
BOOST_DESCRIBE_STRUCT(InsertAdminIdempotencyParams, (), (key, noun, verb, result))

// The first record of a key stays; a later insert changes nothing.
inline constexpr ExecRows<InsertAdminIdempotencyParams> InsertAdminIdempotency{
    R"sql(-- name: InsertAdminIdempotency :execrows
INSERT INTO admin_idempotency (key, noun, verb, result)
VALUES ($1, $2, $3, $4::jsonb)
ON CONFLICT (key) DO NOTHING
)sql"};

}  // namespace korvel::store::db
