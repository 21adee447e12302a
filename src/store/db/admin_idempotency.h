// The admin API's idempotency records: one answer per scoped key, written once
// and read back for a retried write. Instance-wide (no org row security); run
// in an instance transaction. Each statement is one typed function, written at
// build time from its text in admin_idempotency_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/json.h"
#include "store/conn.h"

namespace korvel::store::db {

struct GetAdminIdempotencyParams {
  std::string key;
  std::string noun;
  std::string verb;
};
BOOST_DESCRIBE_STRUCT(GetAdminIdempotencyParams, (), (key, noun, verb))

// A record stored under the key for another verb is no record for this one.
Result<json::RawJson> GetAdminIdempotency(const Context& ctx, DBTX& db,
                                          const GetAdminIdempotencyParams& args);

struct InsertAdminIdempotencyParams {
  std::string key;
  std::string noun;
  std::string verb;
  json::RawJson result;
};
BOOST_DESCRIBE_STRUCT(InsertAdminIdempotencyParams, (), (key, noun, verb, result))

// The first record of a key stays; a later insert changes nothing.
Result<int64_t> InsertAdminIdempotency(const Context& ctx, DBTX& db,
                                       const InsertAdminIdempotencyParams& args);

}  // namespace korvel::store::db
