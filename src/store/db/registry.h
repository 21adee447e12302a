// The registry query file: the org registry's log entries, statements and pin,
// the instance's own signer keys by class, the test whether a handle was ever
// registered, and a person's home org, home subject and sign-in identities.
// Only signer_keys is row-secured (instance keys are seen in the instance
// scope). Each statement is one constant descriptor, run with Do() of
// store/db/statement.h; nothing else is kept, so thread-safety is the
// executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// --- the registry log and its statements ------------------------------------------

struct GetRegistryHeadRow {
  int64_t gseq = 0;
  Bytes envelope;
  bool operator==(const GetRegistryHeadRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetRegistryHeadRow, (), (gseq, envelope))

struct GetRegistryPinRow {
  int64_t gseq = 0;
  Bytes hash;
  bool operator==(const GetRegistryPinRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetRegistryPinRow, (), (gseq, hash))

struct UpsertRegistryPinParams {
  int64_t gseq = 0;
  Bytes hash;
};
BOOST_DESCRIBE_STRUCT(UpsertRegistryPinParams, (), (gseq, hash))

// gprev: empty for the first entry.
struct ListRegistryEntriesRow {
  int64_t gseq = 0;
  Bytes gprev;
  Bytes statement_hash;
  Bytes envelope;
  bool operator==(const ListRegistryEntriesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListRegistryEntriesRow, (), (gseq, gprev, statement_hash, envelope))

struct ListRegistryEntriesFromParams {
  int64_t gseq = 0;
  int32_t limit = 0;
};
BOOST_DESCRIBE_STRUCT(ListRegistryEntriesFromParams, (), (gseq, limit))

struct ListRegistryEntriesFromRow {
  int64_t gseq = 0;
  Bytes envelope;
  bool operator==(const ListRegistryEntriesFromRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListRegistryEntriesFromRow, (), (gseq, envelope))

// gprev: absent for the first entry.
struct InsertRegistryEntryParams {
  int64_t gseq = 0;
  std::optional<Bytes> gprev;
  Bytes statement_hash;
  Time ts{};
  Bytes envelope;
  Bytes allocator_sig;
};
BOOST_DESCRIBE_STRUCT(InsertRegistryEntryParams, (),
                      (gseq, gprev, statement_hash, ts, envelope, allocator_sig))

// sigs: the JSON of the signatures, as bytes.
struct GetRegistryStatementRow {
  Bytes hash;
  std::string org_id;
  std::string type;
  int64_t oseq = 0;
  Bytes body;
  Bytes sigs;
  bool operator==(const GetRegistryStatementRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetRegistryStatementRow, (), (hash, org_id, type, oseq, body, sigs))

struct ListRegistryStatementsRow {
  Bytes hash;
  std::string org_id;
  std::string type;
  int64_t oseq = 0;
  Bytes body;
  Bytes sigs;
  bool operator==(const ListRegistryStatementsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListRegistryStatementsRow, (), (hash, org_id, type, oseq, body, sigs))

// oprev: absent for an org's first statement; sigs: the signatures' JSON.
struct InsertRegistryStatementParams {
  Bytes hash;
  std::string org_id;
  std::string type;
  int64_t oseq = 0;
  std::optional<Bytes> oprev;
  Bytes body;
  json::RawJson sigs;
};
BOOST_DESCRIBE_STRUCT(InsertRegistryStatementParams, (),
                      (hash, org_id, type, oseq, oprev, body, sigs))

// --- instance keys and people ---------------------------------------------------

struct SignerInstanceKeysByClassRow {
  std::string ref;
  std::optional<std::string> org_id;
  std::string class_;
  std::string backend;
  Bytes public_;
  bool operator==(const SignerInstanceKeysByClassRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerInstanceKeysByClassRow, (), (ref, org_id, class_, backend, public_))

struct SignerUserHomeSubRow {
  std::optional<std::string> home_sub;
  std::optional<Time> removed_at;
  bool operator==(const SignerUserHomeSubRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerUserHomeSubRow, (), (home_sub, removed_at))

struct SignerUserIdentitiesRow {
  std::string issuer;
  std::string subject;
  bool operator==(const SignerUserIdentitiesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignerUserIdentitiesRow, (), (issuer, subject))

// The registry log and its statements.
// An empty log has no head: the no-rows error.
inline constexpr One<GetRegistryHeadRow> GetRegistryHead{R"sql(-- name: GetRegistryHead :one
SELECT gseq, envelope
FROM registry_entries
ORDER BY gseq DESC
LIMIT 1
)sql"};

// The held entries' count, against which the cached fold is checked.
inline constexpr One<int64_t> CountRegistryEntries{R"sql(-- name: CountRegistryEntries :one
SELECT count(*)
FROM registry_entries
)sql"};

inline constexpr Many<ListRegistryEntriesRow> ListRegistryEntries{
    R"sql(-- name: ListRegistryEntries :many
SELECT gseq, coalesce(gprev, ''::bytea)::bytea AS gprev, statement_hash, envelope
FROM registry_entries
ORDER BY gseq
)sql"};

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

inline constexpr Exec<UpsertRegistryPinParams> UpsertRegistryPin{
    R"sql(-- name: UpsertRegistryPin :exec
INSERT INTO registry_pins (singleton, gseq, hash)
VALUES (true, $1, $2)
ON CONFLICT (singleton) DO UPDATE SET gseq = EXCLUDED.gseq, hash = EXCLUDED.hash
)sql"};

// Instance keys and people.
// Oldest first: the signer signs with the last row.
inline constexpr Many<SignerInstanceKeysByClassRow, std::string> SignerInstanceKeysByClass{
    R"sql(-- name: SignerInstanceKeysByClass :many
SELECT ref, org_id, class, backend, public
FROM signer_keys
WHERE org_id IS NULL AND class = $1
ORDER BY created_at
)sql"};

inline constexpr One<std::optional<std::string>, std::string> SignerUserHome{
    R"sql(-- name: SignerUserHome :one
SELECT home_org
FROM users
WHERE id = $1
)sql"};

inline constexpr One<std::optional<std::string>, std::string> SignerUserLiveHome{
    R"sql(-- name: SignerUserLiveHome :one
SELECT home_org
FROM users
WHERE id = $1 AND removed_at IS NULL
)sql"};

inline constexpr One<SignerUserHomeSubRow, std::string> SignerUserHomeSub{
    R"sql(-- name: SignerUserHomeSub :one
SELECT home_sub, removed_at
FROM users
WHERE id = $1
)sql"};

inline constexpr Many<SignerUserIdentitiesRow, std::string> SignerUserIdentities{
    R"sql(-- name: SignerUserIdentities :many
SELECT issuer, subject
FROM user_identities
WHERE user_id = $1
)sql"};

}  // namespace korvel::store::db
