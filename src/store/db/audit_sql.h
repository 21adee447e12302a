// The statement texts of store/db/audit.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/audit.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// ts is compared strictly, so a line stamped exactly at $4 is left out.
inline constexpr One<int64_t, CountAuditSinceParams> CountAuditSince{
    R"sql(-- name: CountAuditSince :one
SELECT count(*)
FROM audit
WHERE org_id = $1 AND verb = $2 AND subject = $3 AND ts > $4
)sql"};

// The head is chosen by id and not by ts. A null org makes the equality null, which matches
// nothing, so instance lines have no head here.
inline constexpr One<GetAuditHeadRow, std::optional<std::string>> GetAuditHead{
    R"sql(-- name: GetAuditHead :one
SELECT id, hash
FROM audit
WHERE org_id = $1
ORDER BY id DESC
LIMIT 1
)sql"};

// Both hashes are stored as given; this statement neither computes nor checks the link to the line
// before. The caller needs the current head's hash before it inserts.
inline constexpr One<int64_t, InsertAuditParams> InsertAudit{R"sql(-- name: InsertAudit :one
INSERT INTO audit (org_id, ts, actor, verb, subject, detail, prev_hash, hash)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
RETURNING id
)sql"};

// Pages by key: pass the last id read as $2 for the next page, which stays stable while new lines
// are appended.
inline constexpr Many<Audit, ListAuditParams> ListAudit{R"sql(-- name: ListAudit :many
SELECT id, org_id, ts, actor, verb, subject, detail, prev_hash, hash, created_at, updated_at
FROM audit
WHERE org_id = $1 AND id > $2
ORDER BY id
LIMIT $3
)sql"};

// The OR before actor and verb lets either filter be switched off. The '.' added to the verb makes
// "device" match "device.revoke" but not "devices.x", and starts_with takes % and _ literally,
// unlike LIKE. Sorting by id or -id gives both directions from one text, and both id bounds are
// exclusive.
inline constexpr Many<Audit, ListAuditFilteredParams> ListAuditFiltered{
    R"sql(-- name: ListAuditFiltered :many
SELECT id, org_id, ts, actor, verb, subject, detail, prev_hash, hash, created_at, updated_at
FROM audit
WHERE org_id = $1
  AND ($2::text = '' OR actor = $2::text)
  AND ($3::text = '' OR verb = $3::text OR starts_with(verb, $3 || '.'))
  AND ts >= $4 AND ts < $5
  AND id > $6 AND id < $7
ORDER BY CASE WHEN $8::boolean THEN id ELSE -id END
LIMIT $9
)sql"};

// = ANY over an empty array is false for each row, so an empty subject or verb list gives no
// lines, not an unfiltered read.
inline constexpr Many<Audit, ListGrantAuditParams> ListGrantAudit{
    R"sql(-- name: ListGrantAudit :many
SELECT id, org_id, ts, actor, verb, subject, detail, prev_hash, hash, created_at, updated_at
FROM audit
WHERE org_id = $1 AND subject = ANY($2::text[]) AND verb = ANY($3::text[])
ORDER BY id
)sql"};

}  // namespace korvel::store::db::sql
