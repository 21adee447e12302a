#include "store/db/audit.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

constexpr std::string_view kCountAuditSince = R"sql(-- name: CountAuditSince :one
SELECT count(*)
FROM audit
WHERE org_id = $1 AND verb = $2 AND subject = $3 AND ts > $4
)sql";

constexpr std::string_view kGetAuditHead = R"sql(-- name: GetAuditHead :one
SELECT id, hash
FROM audit
WHERE org_id = $1
ORDER BY id DESC
LIMIT 1
)sql";

constexpr std::string_view kInsertAudit = R"sql(-- name: InsertAudit :one
INSERT INTO audit (org_id, ts, actor, verb, subject, detail, prev_hash, hash)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
RETURNING id
)sql";

constexpr std::string_view kListAudit = R"sql(-- name: ListAudit :many
SELECT id, org_id, ts, actor, verb, subject, detail, prev_hash, hash, created_at, updated_at
FROM audit
WHERE org_id = $1 AND id > $2
ORDER BY id
LIMIT $3
)sql";

constexpr std::string_view kListAuditFiltered = R"sql(-- name: ListAuditFiltered :many
SELECT id, org_id, ts, actor, verb, subject, detail, prev_hash, hash, created_at, updated_at
FROM audit
WHERE org_id = $1
  AND ($2::text = '' OR actor = $2::text)
  AND ($3::text = '' OR verb = $3::text OR starts_with(verb, $3 || '.'))
  AND ts >= $4 AND ts < $5
  AND id > $6 AND id < $7
ORDER BY CASE WHEN $8::boolean THEN id ELSE -id END
LIMIT $9
)sql";

constexpr std::string_view kListGrantAudit = R"sql(-- name: ListGrantAudit :many
SELECT id, org_id, ts, actor, verb, subject, detail, prev_hash, hash, created_at, updated_at
FROM audit
WHERE org_id = $1 AND subject = ANY($2::text[]) AND verb = ANY($3::text[])
ORDER BY id
)sql";

}  // namespace

Result<int64_t> AuditQueries::CountAuditSince(const Context& ctx,
                                              const CountAuditSinceParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kCountAuditSince, ParamsOf(arg));
}
Result<GetAuditHeadRow> AuditQueries::GetAuditHead(const Context& ctx,
                                                   const std::optional<std::string>& org_id) {
  return QueryOne<GetAuditHeadRow>(ctx, db(), kGetAuditHead, Args(org_id));
}
Result<int64_t> AuditQueries::InsertAudit(const Context& ctx, const InsertAuditParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kInsertAudit, ParamsOf(arg));
}
Result<std::vector<Audit>> AuditQueries::ListAudit(const Context& ctx, const ListAuditParams& arg) {
  return QueryMany<Audit>(ctx, db(), kListAudit, ParamsOf(arg));
}
Result<std::vector<Audit>> AuditQueries::ListAuditFiltered(const Context& ctx,
                                                           const ListAuditFilteredParams& arg) {
  return QueryMany<Audit>(ctx, db(), kListAuditFiltered, ParamsOf(arg));
}
Result<std::vector<Audit>> AuditQueries::ListGrantAudit(const Context& ctx,
                                                        const ListGrantAuditParams& arg) {
  return QueryMany<Audit>(ctx, db(), kListGrantAudit, ParamsOf(arg));
}

const std::vector<NamedStatement>& AuditQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"CountAuditSince", kCountAuditSince},
      {"GetAuditHead", kGetAuditHead},
      {"InsertAudit", kInsertAudit},
      {"ListAudit", kListAudit},
      {"ListAuditFiltered", kListAuditFiltered},
      {"ListGrantAudit", kListGrantAudit},
  };
  return all;
}

}  // namespace korvel::store::db
