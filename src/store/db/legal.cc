#include "store/db/legal.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// A resend of an acceptance already held changes nothing.
constexpr std::string_view kInsertAcceptance = R"sql(-- name: InsertAcceptance :execrows
INSERT INTO acceptances (org_id, device_id, kid, doc, version, sha256, accepted_at, method)
VALUES ($1, $2, $3, $4, $5, $6, $7, 'app-clickwrap')
ON CONFLICT (org_id, kid, doc, version, sha256) DO NOTHING
)sql";

constexpr std::string_view kInsertSignupAcceptance = R"sql(-- name: InsertSignupAcceptance :exec
INSERT INTO acceptances (org_id, person_id, kid, doc, version, sha256, accepted_at, method)
VALUES ($1, $2, $3, $4, $5, $6, $7, 'signup')
)sql";

constexpr std::string_view kListAcceptances = R"sql(-- name: ListAcceptances :many
SELECT id, org_id, device_id, kid, doc, version, sha256, accepted_at, received_at, method,
       person_id
FROM acceptances
WHERE org_id = $1
  AND id > $2
  AND ($4::text = '' OR device_id = $4::text)
ORDER BY id
LIMIT $3
)sql";

}  // namespace

Result<int64_t> LegalQueries::InsertAcceptance(const Context& ctx,
                                               const InsertAcceptanceParams& arg) {
  return ExecRows(ctx, db(), kInsertAcceptance, ParamsOf(arg));
}
Status LegalQueries::InsertSignupAcceptance(const Context& ctx,
                                            const InsertSignupAcceptanceParams& arg) {
  return ExecOnly(ctx, db(), kInsertSignupAcceptance, ParamsOf(arg));
}
Result<std::vector<Acceptance>> LegalQueries::ListAcceptances(const Context& ctx,
                                                              const ListAcceptancesParams& arg) {
  return QueryMany<Acceptance>(ctx, db(), kListAcceptances, ParamsOf(arg));
}

const std::vector<NamedStatement>& LegalQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"InsertAcceptance", kInsertAcceptance},
      {"InsertSignupAcceptance", kInsertSignupAcceptance},
      {"ListAcceptances", kListAcceptances},
  };
  return all;
}

}  // namespace korvel::store::db
