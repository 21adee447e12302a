#include "store/db/registry.h"

#include "store/record.h"

namespace korvel::store::db {
namespace {

// --- the registry log and its statements ------------------------------------------

// An empty log has no head: the no-rows error.
constexpr std::string_view kGetRegistryHead = R"sql(-- name: GetRegistryHead :one
SELECT gseq, envelope
FROM registry_entries
ORDER BY gseq DESC
LIMIT 1
)sql";

constexpr std::string_view kListRegistryEntries = R"sql(-- name: ListRegistryEntries :many
SELECT gseq, coalesce(gprev, ''::bytea)::bytea AS gprev, statement_hash, envelope
FROM registry_entries
ORDER BY gseq
)sql";

constexpr std::string_view kListRegistryEntriesFrom = R"sql(-- name: ListRegistryEntriesFrom :many
SELECT gseq, envelope
FROM registry_entries
WHERE gseq >= $1
ORDER BY gseq
LIMIT $2
)sql";

constexpr std::string_view kInsertRegistryEntry = R"sql(-- name: InsertRegistryEntry :exec
INSERT INTO registry_entries (gseq, gprev, statement_hash, ts, envelope, allocator_sig)
VALUES ($1, $2, $3, $4, $5, $6)
)sql";

constexpr std::string_view kGetRegistryStatement = R"sql(-- name: GetRegistryStatement :one
SELECT hash, org_id, type, oseq, body, sigs
FROM registry_statements
WHERE hash = $1
)sql";

constexpr std::string_view kListRegistryStatements = R"sql(-- name: ListRegistryStatements :many
SELECT hash, org_id, type, oseq, body, sigs
FROM registry_statements
ORDER BY org_id, oseq
)sql";

constexpr std::string_view kInsertRegistryStatement =
    R"sql(-- name: InsertRegistryStatement :exec
INSERT INTO registry_statements (hash, org_id, type, oseq, oprev, body, sigs)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql";

constexpr std::string_view kSignerRegisteredHandle = R"sql(-- name: SignerRegisteredHandle :one
SELECT count(*)
FROM registry_statements
WHERE type = 'org' AND convert_from(body, 'UTF8')::jsonb #>> '{payload,handle}' = $1
)sql";

constexpr std::string_view kGetRegistryPin = R"sql(-- name: GetRegistryPin :one
SELECT gseq, hash
FROM registry_pins
WHERE singleton
)sql";

constexpr std::string_view kUpsertRegistryPin = R"sql(-- name: UpsertRegistryPin :exec
INSERT INTO registry_pins (singleton, gseq, hash)
VALUES (true, $1, $2)
ON CONFLICT (singleton) DO UPDATE SET gseq = EXCLUDED.gseq, hash = EXCLUDED.hash
)sql";

// --- instance keys and people ---------------------------------------------------

// Oldest first: the signer signs with the last row.
constexpr std::string_view kSignerInstanceKeysByClass =
    R"sql(-- name: SignerInstanceKeysByClass :many
SELECT ref, org_id, class, backend, public
FROM signer_keys
WHERE org_id IS NULL AND class = $1
ORDER BY created_at
)sql";

constexpr std::string_view kSignerUserHome = R"sql(-- name: SignerUserHome :one
SELECT home_org
FROM users
WHERE id = $1
)sql";

constexpr std::string_view kSignerUserLiveHome = R"sql(-- name: SignerUserLiveHome :one
SELECT home_org
FROM users
WHERE id = $1 AND removed_at IS NULL
)sql";

constexpr std::string_view kSignerUserHomeSub = R"sql(-- name: SignerUserHomeSub :one
SELECT home_sub, removed_at
FROM users
WHERE id = $1
)sql";

constexpr std::string_view kSignerUserIdentities = R"sql(-- name: SignerUserIdentities :many
SELECT issuer, subject
FROM user_identities
WHERE user_id = $1
)sql";

}  // namespace

Result<GetRegistryHeadRow> RegistryQueries::GetRegistryHead(const Context& ctx) {
  return QueryOne<GetRegistryHeadRow>(ctx, db(), kGetRegistryHead);
}
Result<std::vector<ListRegistryEntriesRow>> RegistryQueries::ListRegistryEntries(
    const Context& ctx) {
  return QueryMany<ListRegistryEntriesRow>(ctx, db(), kListRegistryEntries);
}
Result<std::vector<ListRegistryEntriesFromRow>> RegistryQueries::ListRegistryEntriesFrom(
    const Context& ctx, const ListRegistryEntriesFromParams& arg) {
  return QueryMany<ListRegistryEntriesFromRow>(ctx, db(), kListRegistryEntriesFrom, ParamsOf(arg));
}
Status RegistryQueries::InsertRegistryEntry(const Context& ctx,
                                            const InsertRegistryEntryParams& arg) {
  return ExecOnly(ctx, db(), kInsertRegistryEntry, ParamsOf(arg));
}
Result<GetRegistryStatementRow> RegistryQueries::GetRegistryStatement(const Context& ctx,
                                                                      const Bytes& hash) {
  return QueryOne<GetRegistryStatementRow>(ctx, db(), kGetRegistryStatement, Args(hash));
}
Result<std::vector<ListRegistryStatementsRow>> RegistryQueries::ListRegistryStatements(
    const Context& ctx) {
  return QueryMany<ListRegistryStatementsRow>(ctx, db(), kListRegistryStatements);
}
Status RegistryQueries::InsertRegistryStatement(const Context& ctx,
                                                const InsertRegistryStatementParams& arg) {
  return ExecOnly(ctx, db(), kInsertRegistryStatement, ParamsOf(arg));
}
Result<int64_t> RegistryQueries::SignerRegisteredHandle(const Context& ctx,
                                                        const std::string& handle) {
  return QueryOne<int64_t>(ctx, db(), kSignerRegisteredHandle, Args(handle));
}
Result<GetRegistryPinRow> RegistryQueries::GetRegistryPin(const Context& ctx) {
  return QueryOne<GetRegistryPinRow>(ctx, db(), kGetRegistryPin);
}
Status RegistryQueries::UpsertRegistryPin(const Context& ctx, const UpsertRegistryPinParams& arg) {
  return ExecOnly(ctx, db(), kUpsertRegistryPin, ParamsOf(arg));
}

Result<std::vector<SignerInstanceKeysByClassRow>> RegistryQueries::SignerInstanceKeysByClass(
    const Context& ctx, const std::string& class_) {
  return QueryMany<SignerInstanceKeysByClassRow>(ctx, db(), kSignerInstanceKeysByClass,
                                                 Args(class_));
}
Result<std::optional<std::string>> RegistryQueries::SignerUserHome(const Context& ctx,
                                                                   const std::string& id) {
  return QueryOne<std::optional<std::string>>(ctx, db(), kSignerUserHome, Args(id));
}
Result<std::optional<std::string>> RegistryQueries::SignerUserLiveHome(const Context& ctx,
                                                                       const std::string& id) {
  return QueryOne<std::optional<std::string>>(ctx, db(), kSignerUserLiveHome, Args(id));
}
Result<SignerUserHomeSubRow> RegistryQueries::SignerUserHomeSub(const Context& ctx,
                                                                const std::string& id) {
  return QueryOne<SignerUserHomeSubRow>(ctx, db(), kSignerUserHomeSub, Args(id));
}
Result<std::vector<SignerUserIdentitiesRow>> RegistryQueries::SignerUserIdentities(
    const Context& ctx, const std::string& user_id) {
  return QueryMany<SignerUserIdentitiesRow>(ctx, db(), kSignerUserIdentities, Args(user_id));
}

const std::vector<NamedStatement>& RegistryQueries::Statements() {
  static const std::vector<NamedStatement> all = {
      {"GetRegistryHead", kGetRegistryHead},
      {"ListRegistryEntries", kListRegistryEntries},
      {"ListRegistryEntriesFrom", kListRegistryEntriesFrom},
      {"InsertRegistryEntry", kInsertRegistryEntry},
      {"GetRegistryStatement", kGetRegistryStatement},
      {"ListRegistryStatements", kListRegistryStatements},
      {"InsertRegistryStatement", kInsertRegistryStatement},
      {"SignerRegisteredHandle", kSignerRegisteredHandle},
      {"GetRegistryPin", kGetRegistryPin},
      {"UpsertRegistryPin", kUpsertRegistryPin},
      {"SignerInstanceKeysByClass", kSignerInstanceKeysByClass},
      {"SignerUserHome", kSignerUserHome},
      {"SignerUserLiveHome", kSignerUserLiveHome},
      {"SignerUserHomeSub", kSignerUserHomeSub},
      {"SignerUserIdentities", kSignerUserIdentities},
  };
  return all;
}

}  // namespace korvel::store::db
