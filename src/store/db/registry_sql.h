// The statement texts of store/db/registry.h, from which its functions are written
// at build time; callers include that header and compile no statement template.
#pragma once

#include "store/db/registry.h"
#include "store/db/statement.h"

namespace korvel::store::db::sql {

// Reads and appends the registry log, its statements and its pin, and looks up the signer's keys
// and a person's home data. An entry points to its statement by statement_hash, so the statement
// is stored first. The inserts for entries and statements are plain: a duplicate is an error, not
// a skip. A One query without a matching row gives the no-rows error, while the counts give 0.
inline constexpr One<GetRegistryHeadRow> GetRegistryHead{R"sql(-- name: GetRegistryHead :one
SELECT gseq, envelope
FROM registry_entries
ORDER BY gseq DESC
LIMIT 1
)sql"};

inline constexpr One<int64_t> CountRegistryEntries{R"sql(-- name: CountRegistryEntries :one
SELECT count(*)
FROM registry_entries
)sql"};

// The row's gprev is a plain Bytes, so the first entry's NULL is turned into empty bytes before it
// is scanned.
inline constexpr Many<ListRegistryEntriesRow> ListRegistryEntries{
    R"sql(-- name: ListRegistryEntries :many
SELECT gseq, coalesce(gprev, ''::bytea)::bytea AS gprev, statement_hash, envelope
FROM registry_entries
ORDER BY gseq
)sql"};

// The start is inclusive: after a page ending at gseq 7, the next one starts from 8. A limit of 0
// gives no rows.
inline constexpr Many<ListRegistryEntriesFromRow, ListRegistryEntriesFromParams>
    ListRegistryEntriesFrom{R"sql(-- name: ListRegistryEntriesFrom :many
SELECT gseq, envelope
FROM registry_entries
WHERE gseq >= $1
ORDER BY gseq
LIMIT $2
)sql"};

inline constexpr Exec<InsertRegistryEntryParams> InsertRegistryEntry{
    R"sql(-- name: InsertRegistryEntry :exec
INSERT INTO registry_entries (gseq, gprev, statement_hash, ts, envelope, allocator_sig)
VALUES ($1, $2, $3, $4, $5, $6)
)sql"};

inline constexpr One<GetRegistryStatementRow, Bytes> GetRegistryStatement{
    R"sql(-- name: GetRegistryStatement :one
SELECT hash, org_id, type, oseq, body, sigs
FROM registry_statements
WHERE hash = $1
)sql"};

// Within an org the rows come in oseq order, so its statements can be read as a sequence; the
// order between orgs says nothing about time.
inline constexpr Many<ListRegistryStatementsRow> ListRegistryStatements{
    R"sql(-- name: ListRegistryStatements :many
SELECT hash, org_id, type, oseq, body, sigs
FROM registry_statements
ORDER BY org_id, oseq
)sql"};

inline constexpr Exec<InsertRegistryStatementParams> InsertRegistryStatement{
    R"sql(-- name: InsertRegistryStatement :exec
INSERT INTO registry_statements (hash, org_id, type, oseq, oprev, body, sigs)
VALUES ($1, $2, $3, $4, $5, $6, $7)
)sql"};

// The body is stored as bytes, so it is decoded and parsed before the handle is taken out as text.
// A body without a handle yields NULL and isn't counted. The result can exceed 1, as two
// statements may carry the same handle.
inline constexpr One<int64_t, std::string> SignerRegisteredHandle{
    R"sql(-- name: SignerRegisteredHandle :one
SELECT count(*)
FROM registry_statements
WHERE type = 'org' AND convert_from(body, 'UTF8')::jsonb #>> '{payload,handle}' = $1
)sql"};

inline constexpr One<GetRegistryPinRow> GetRegistryPin{R"sql(-- name: GetRegistryPin :one
SELECT gseq, hash
FROM registry_pins
WHERE singleton
)sql"};

// The constant true makes every write meet the same row. The gseq is not compared, so a lower one
// replaces a higher one.
inline constexpr Exec<UpsertRegistryPinParams> UpsertRegistryPin{
    R"sql(-- name: UpsertRegistryPin :exec
INSERT INTO registry_pins (singleton, gseq, hash)
VALUES (true, $1, $2)
ON CONFLICT (singleton) DO UPDATE SET gseq = EXCLUDED.gseq, hash = EXCLUDED.hash
)sql"};

inline constexpr Many<SignerInstanceKeysByClassRow, std::string> SignerInstanceKeysByClass{
    R"sql(-- name: SignerInstanceKeysByClass :many
SELECT ref, org_id, class, backend, public
FROM signer_keys
WHERE org_id IS NULL AND class = $1
ORDER BY created_at
)sql"};

// An absent home is a row holding nullopt, which differs from an unknown user's no-rows error.
inline constexpr One<std::optional<std::string>, std::string> SignerUserHome{
    R"sql(-- name: SignerUserHome :one
SELECT home_org
FROM users
WHERE id = $1
)sql"};

// A removed person gives the same no-rows error as an unknown one.
inline constexpr One<std::optional<std::string>, std::string> SignerUserLiveHome{
    R"sql(-- name: SignerUserLiveHome :one
SELECT home_org
FROM users
WHERE id = $1 AND removed_at IS NULL
)sql"};

// Removed people are returned too, and removed_at lets the caller tell them apart.
inline constexpr One<SignerUserHomeSubRow, std::string> SignerUserHomeSub{
    R"sql(-- name: SignerUserHomeSub :one
SELECT home_sub, removed_at
FROM users
WHERE id = $1
)sql"};

// No order is set, so callers can't rely on which identity comes first.
inline constexpr Many<SignerUserIdentitiesRow, std::string> SignerUserIdentities{
    R"sql(-- name: SignerUserIdentities :many
SELECT issuer, subject
FROM user_identities
WHERE user_id = $1
)sql"};

}  // namespace korvel::store::db::sql
