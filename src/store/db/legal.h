// The legal query file: the append-only records of accepted legal texts, from a
// device's clickwrap or from a founder at sign-up. Each statement is one
// constant descriptor, run with Do() of store/db/statement.h; nothing else is
// kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "store/db/models_fed.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct InsertAcceptanceParams {
  std::string org_id;
  std::optional<std::string> device_id;
  std::string kid;
  std::string doc;
  std::string version;
  std::string sha256;
  Time accepted_at{};
};
BOOST_DESCRIBE_STRUCT(InsertAcceptanceParams, (),
                      (org_id, device_id, kid, doc, version, sha256, accepted_at))

struct InsertSignupAcceptanceParams {
  std::string org_id;
  std::optional<std::string> person_id;
  std::string kid;
  std::string doc;
  std::string version;
  std::string sha256;
  Time accepted_at{};
};
BOOST_DESCRIBE_STRUCT(InsertSignupAcceptanceParams, (),
                      (org_id, person_id, kid, doc, version, sha256, accepted_at))

struct ListAcceptancesParams {
  std::string org_id;
  int64_t id = 0;  // the last id already read
  int32_t limit = 0;
  std::string column4;  // one device id, or empty for all
};
BOOST_DESCRIBE_STRUCT(ListAcceptancesParams, (), (org_id, id, limit, column4))

// 1 for a new acceptance, 0 for a text the key already accepted.
// A resend of an acceptance already held changes nothing.
inline constexpr ExecRows<InsertAcceptanceParams> InsertAcceptance{
    R"sql(-- name: InsertAcceptance :execrows
INSERT INTO acceptances (org_id, device_id, kid, doc, version, sha256, accepted_at, method)
VALUES ($1, $2, $3, $4, $5, $6, $7, 'app-clickwrap')
ON CONFLICT (org_id, kid, doc, version, sha256) DO NOTHING
)sql"};

// A text the key already accepted is refused (unique violation).
inline constexpr Exec<InsertSignupAcceptanceParams> InsertSignupAcceptance{
    R"sql(-- name: InsertSignupAcceptance :exec
INSERT INTO acceptances (org_id, person_id, kid, doc, version, sha256, accepted_at, method)
VALUES ($1, $2, $3, $4, $5, $6, $7, 'signup')
)sql"};

inline constexpr Many<Acceptance, ListAcceptancesParams> ListAcceptances{
    R"sql(-- name: ListAcceptances :many
SELECT id, org_id, device_id, kid, doc, version, sha256, accepted_at, received_at, method,
       person_id
FROM acceptances
WHERE org_id = $1
  AND id > $2
  AND ($4::text = '' OR device_id = $4::text)
ORDER BY id
LIMIT $3
)sql"};

}  // namespace korvel::store::db
