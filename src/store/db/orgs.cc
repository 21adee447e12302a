#include "store/db/orgs.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- the org row --------------------------------------------------------------

constexpr std::string_view kGetOrg = R"sql(-- name: GetOrg :one
SELECT id, handle, display_name, status, v6_prefix, v4_prefix, anchor_kid, registry_state,
       render_profile, created_at, updated_at, handle_released_at, handle_release_after,
       owner_less, ring
FROM orgs
WHERE id = $1
)sql";

constexpr std::string_view kInsertOrg = R"sql(-- name: InsertOrg :exec
INSERT INTO orgs (id, handle, display_name, v6_prefix, v4_prefix, render_profile)
VALUES ($1, $2, $3, $4, $5, $6)
)sql";

constexpr std::string_view kSetOrgAnchor = R"sql(-- name: SetOrgAnchor :exec
UPDATE orgs SET anchor_kid = $2
WHERE id = $1
)sql";

constexpr std::string_view kSetOrgDisplayName = R"sql(-- name: SetOrgDisplayName :exec
UPDATE orgs SET display_name = $2
WHERE id = $1
)sql";

constexpr std::string_view kSetOrgStatus = R"sql(-- name: SetOrgStatus :exec
UPDATE orgs SET status = $2
WHERE id = $1
)sql";

constexpr std::string_view kSetOrgV4Prefix = R"sql(-- name: SetOrgV4Prefix :execrows
UPDATE orgs SET v4_prefix = $2, updated_at = now()
WHERE id = $1 AND v4_prefix IS NULL
)sql";

// --- settings and prefixes ----------------------------------------------------

constexpr std::string_view kListOrgSettings = R"sql(-- name: ListOrgSettings :many
SELECT key, value
FROM org_settings
WHERE org_id = $1
)sql";

constexpr std::string_view kSetOrgSetting = R"sql(-- name: SetOrgSetting :exec
INSERT INTO org_settings (org_id, key, value)
VALUES ($1, $2, $3)
ON CONFLICT (org_id, key) DO UPDATE SET value = EXCLUDED.value
)sql";

constexpr std::string_view kListPrefixes = R"sql(-- name: ListPrefixes :many
SELECT prefix, purpose
FROM prefixes
WHERE org_id = $1
ORDER BY prefix
)sql";

constexpr std::string_view kInsertPrefix = R"sql(-- name: InsertPrefix :exec
INSERT INTO prefixes (org_id, prefix, purpose)
VALUES ($1, $2, $3)
)sql";

// --- the org generation ---------------------------------------------------------

constexpr std::string_view kInitGeneration = R"sql(-- name: InitGeneration :exec
INSERT INTO generations (org_id, gen)
VALUES ($1, 0)
ON CONFLICT DO NOTHING
)sql";

constexpr std::string_view kGetGeneration = R"sql(-- name: GetGeneration :one
SELECT gen
FROM generations
WHERE org_id = $1
)sql";

// The wall clock at the statement, not the transaction's start: a bump late
// in a long transaction still reflects the time of the bump.
constexpr std::string_view kBumpGeneration = R"sql(-- name: BumpGeneration :one
UPDATE generations
SET gen = greatest(gen + 1, (extract(epoch from clock_timestamp()) * 1000000)::bigint)
WHERE org_id = $1
RETURNING gen
)sql";

// --- document generations -------------------------------------------------------

constexpr std::string_view kGetDocGen = R"sql(-- name: GetDocGen :one
SELECT gen, fp
FROM doc_gens
WHERE org_id = $1 AND device_id = $2 AND kind = $3
)sql";

constexpr std::string_view kListDocGens = R"sql(-- name: ListDocGens :many
SELECT device_id, kind, fp, updated_at
FROM doc_gens
WHERE org_id = $1
)sql";

constexpr std::string_view kUpsertDocGen = R"sql(-- name: UpsertDocGen :one
INSERT INTO doc_gens (org_id, device_id, kind, gen, fp)
VALUES ($1, $2, $3, (extract(epoch from clock_timestamp()) * 1000000)::bigint, $4)
ON CONFLICT (org_id, device_id, kind) DO UPDATE
SET gen = greatest(doc_gens.gen + 1, (extract(epoch from clock_timestamp()) * 1000000)::bigint),
    fp = EXCLUDED.fp
RETURNING gen
)sql";

// --- trust documents ------------------------------------------------------------

constexpr std::string_view kGetCurrentTrustDoc = R"sql(-- name: GetCurrentTrustDoc :one
SELECT epoch, envelope, controller_id
FROM trust_docs
WHERE org_id = $1 AND state = 'current'
)sql";

constexpr std::string_view kGetCurrentTrustSince = R"sql(-- name: GetCurrentTrustSince :one
SELECT epoch, updated_at
FROM trust_docs
WHERE org_id = $1 AND state = 'current'
)sql";

constexpr std::string_view kGetTrustDoc = R"sql(-- name: GetTrustDoc :one
SELECT epoch, envelope, controller_id, state
FROM trust_docs
WHERE org_id = $1 AND epoch = $2
)sql";

constexpr std::string_view kGetMaxTrustEpoch = R"sql(-- name: GetMaxTrustEpoch :one
SELECT coalesce(max(epoch), -1)::bigint
FROM trust_docs
WHERE org_id = $1
)sql";

constexpr std::string_view kInsertTrustDoc = R"sql(-- name: InsertTrustDoc :exec
INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state)
VALUES ($1, $2, $3, $4, $5)
)sql";

constexpr std::string_view kSupersedeCurrentTrustDoc =
    R"sql(-- name: SupersedeCurrentTrustDoc :exec
UPDATE trust_docs SET state = 'superseded'
WHERE org_id = $1 AND state = 'current'
)sql";

constexpr std::string_view kPromoteTrustDoc = R"sql(-- name: PromoteTrustDoc :exec
UPDATE trust_docs SET state = 'current'
WHERE org_id = $1 AND epoch = $2
)sql";

}  // namespace

Result<Org> OrgsQueries::GetOrg(const Context& ctx, const std::string& id) {
  return QueryOne<Org>(ctx, db(), kGetOrg, Args(id));
}
Status OrgsQueries::InsertOrg(const Context& ctx, const InsertOrgParams& arg) {
  return ExecOnly(ctx, db(), kInsertOrg, ParamsOf(arg));
}
Status OrgsQueries::SetOrgAnchor(const Context& ctx, const SetOrgAnchorParams& arg) {
  return ExecOnly(ctx, db(), kSetOrgAnchor, ParamsOf(arg));
}
Status OrgsQueries::SetOrgDisplayName(const Context& ctx, const SetOrgDisplayNameParams& arg) {
  return ExecOnly(ctx, db(), kSetOrgDisplayName, ParamsOf(arg));
}
Status OrgsQueries::SetOrgStatus(const Context& ctx, const SetOrgStatusParams& arg) {
  return ExecOnly(ctx, db(), kSetOrgStatus, ParamsOf(arg));
}
Result<int64_t> OrgsQueries::SetOrgV4Prefix(const Context& ctx, const SetOrgV4PrefixParams& arg) {
  return ExecRows(ctx, db(), kSetOrgV4Prefix, ParamsOf(arg));
}

Result<std::vector<ListOrgSettingsRow>> OrgsQueries::ListOrgSettings(const Context& ctx,
                                                                     const std::string& org_id) {
  return QueryMany<ListOrgSettingsRow>(ctx, db(), kListOrgSettings, Args(org_id));
}
Status OrgsQueries::SetOrgSetting(const Context& ctx, const SetOrgSettingParams& arg) {
  return ExecOnly(ctx, db(), kSetOrgSetting, ParamsOf(arg));
}
Result<std::vector<ListPrefixesRow>> OrgsQueries::ListPrefixes(const Context& ctx,
                                                               const std::string& org_id) {
  return QueryMany<ListPrefixesRow>(ctx, db(), kListPrefixes, Args(org_id));
}
Status OrgsQueries::InsertPrefix(const Context& ctx, const InsertPrefixParams& arg) {
  return ExecOnly(ctx, db(), kInsertPrefix, ParamsOf(arg));
}

Status OrgsQueries::InitGeneration(const Context& ctx, const std::string& org_id) {
  return ExecOnly(ctx, db(), kInitGeneration, Args(org_id));
}
Result<int64_t> OrgsQueries::GetGeneration(const Context& ctx, const std::string& org_id) {
  return QueryOne<int64_t>(ctx, db(), kGetGeneration, Args(org_id));
}
Result<int64_t> OrgsQueries::BumpGeneration(const Context& ctx, const std::string& org_id) {
  return QueryOne<int64_t>(ctx, db(), kBumpGeneration, Args(org_id));
}

Result<GetDocGenRow> OrgsQueries::GetDocGen(const Context& ctx, const GetDocGenParams& arg) {
  return QueryOne<GetDocGenRow>(ctx, db(), kGetDocGen, ParamsOf(arg));
}
Result<std::vector<ListDocGensRow>> OrgsQueries::ListDocGens(const Context& ctx,
                                                             const std::string& org_id) {
  return QueryMany<ListDocGensRow>(ctx, db(), kListDocGens, Args(org_id));
}
Result<int64_t> OrgsQueries::UpsertDocGen(const Context& ctx, const UpsertDocGenParams& arg) {
  return QueryOne<int64_t>(ctx, db(), kUpsertDocGen, ParamsOf(arg));
}

Result<GetCurrentTrustDocRow> OrgsQueries::GetCurrentTrustDoc(const Context& ctx,
                                                              const std::string& org_id) {
  return QueryOne<GetCurrentTrustDocRow>(ctx, db(), kGetCurrentTrustDoc, Args(org_id));
}
Result<GetCurrentTrustSinceRow> OrgsQueries::GetCurrentTrustSince(const Context& ctx,
                                                                  const std::string& org_id) {
  return QueryOne<GetCurrentTrustSinceRow>(ctx, db(), kGetCurrentTrustSince, Args(org_id));
}
Result<GetTrustDocRow> OrgsQueries::GetTrustDoc(const Context& ctx, const GetTrustDocParams& arg) {
  return QueryOne<GetTrustDocRow>(ctx, db(), kGetTrustDoc, ParamsOf(arg));
}
Result<int64_t> OrgsQueries::GetMaxTrustEpoch(const Context& ctx, const std::string& org_id) {
  return QueryOne<int64_t>(ctx, db(), kGetMaxTrustEpoch, Args(org_id));
}
Status OrgsQueries::InsertTrustDoc(const Context& ctx, const InsertTrustDocParams& arg) {
  return ExecOnly(ctx, db(), kInsertTrustDoc, ParamsOf(arg));
}
Status OrgsQueries::SupersedeCurrentTrustDoc(const Context& ctx, const std::string& org_id) {
  return ExecOnly(ctx, db(), kSupersedeCurrentTrustDoc, Args(org_id));
}
Status OrgsQueries::PromoteTrustDoc(const Context& ctx, const PromoteTrustDocParams& arg) {
  return ExecOnly(ctx, db(), kPromoteTrustDoc, ParamsOf(arg));
}

const std::vector<NamedStatement>& OrgsQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"GetOrg", kGetOrg},
      {"InsertOrg", kInsertOrg},
      {"SetOrgAnchor", kSetOrgAnchor},
      {"SetOrgDisplayName", kSetOrgDisplayName},
      {"SetOrgStatus", kSetOrgStatus},
      {"SetOrgV4Prefix", kSetOrgV4Prefix},
      {"ListOrgSettings", kListOrgSettings},
      {"SetOrgSetting", kSetOrgSetting},
      {"ListPrefixes", kListPrefixes},
      {"InsertPrefix", kInsertPrefix},
      {"InitGeneration", kInitGeneration},
      {"GetGeneration", kGetGeneration},
      {"BumpGeneration", kBumpGeneration},
      {"GetDocGen", kGetDocGen},
      {"ListDocGens", kListDocGens},
      {"UpsertDocGen", kUpsertDocGen},
      {"GetCurrentTrustDoc", kGetCurrentTrustDoc},
      {"GetCurrentTrustSince", kGetCurrentTrustSince},
      {"GetTrustDoc", kGetTrustDoc},
      {"GetMaxTrustEpoch", kGetMaxTrustEpoch},
      {"InsertTrustDoc", kInsertTrustDoc},
      {"SupersedeCurrentTrustDoc", kSupersedeCurrentTrustDoc},
      {"PromoteTrustDoc", kPromoteTrustDoc},
  };
  return all;
}

}  // namespace korvel::store::db
