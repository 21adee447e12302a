// The orgs query file: an org's row, settings and prefixes, the org generation,
// the per-device document generations and the org's trust documents. Each
// statement is one constant descriptor, run with Do() of store/db/statement.h;
// nothing else is kept, so thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/models_orgs.h"
#include "store/db/org_status_codec.h"
#include "store/db/statement.h"

namespace korvel::store::db {

struct InsertOrgParams {
  std::string id;
  std::string handle;
  std::string display_name;
  IPPrefix v6_prefix;
  std::optional<IPPrefix> v4_prefix;
  std::string render_profile;
};
BOOST_DESCRIBE_STRUCT(InsertOrgParams, (),
                      (id, handle, display_name, v6_prefix, v4_prefix, render_profile))

struct SetOrgAnchorParams {
  std::string id;
  std::optional<std::string> anchor_kid;
};
BOOST_DESCRIBE_STRUCT(SetOrgAnchorParams, (), (id, anchor_kid))

struct SetOrgDisplayNameParams {
  std::string id;
  std::string display_name;
};
BOOST_DESCRIBE_STRUCT(SetOrgDisplayNameParams, (), (id, display_name))

struct SetOrgStatusParams {
  std::string id;
  OrgStatus status{};
};
BOOST_DESCRIBE_STRUCT(SetOrgStatusParams, (), (id, status))

struct SetOrgV4PrefixParams {
  std::string id;
  std::optional<IPPrefix> v4_prefix;
};
BOOST_DESCRIBE_STRUCT(SetOrgV4PrefixParams, (), (id, v4_prefix))

struct SetOrgSettingParams {
  std::string org_id;
  std::string key;
  json::RawJson value;
};
BOOST_DESCRIBE_STRUCT(SetOrgSettingParams, (), (org_id, key, value))

struct ListOrgSettingsRow {
  std::string key;
  json::RawJson value;
  bool operator==(const ListOrgSettingsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListOrgSettingsRow, (), (key, value))

struct InsertPrefixParams {
  std::string org_id;
  IPPrefix prefix;
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(InsertPrefixParams, (), (org_id, prefix, purpose))

struct ListPrefixesRow {
  IPPrefix prefix;
  std::string purpose;
  bool operator==(const ListPrefixesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListPrefixesRow, (), (prefix, purpose))

struct GetDocGenParams {
  std::string org_id;
  std::string device_id;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(GetDocGenParams, (), (org_id, device_id, kind))

struct GetDocGenRow {
  int64_t gen = 0;
  std::string fp;
  bool operator==(const GetDocGenRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetDocGenRow, (), (gen, fp))

struct UpsertDocGenParams {
  std::string org_id;
  std::string device_id;
  std::string kind;
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(UpsertDocGenParams, (), (org_id, device_id, kind, fp))

struct ListDocGensRow {
  std::string device_id;
  std::string kind;
  std::string fp;
  Time updated_at{};
  bool operator==(const ListDocGensRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListDocGensRow, (), (device_id, kind, fp, updated_at))

struct GetCurrentTrustDocRow {
  int64_t epoch = 0;
  Bytes envelope;
  std::string controller_id;
  bool operator==(const GetCurrentTrustDocRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetCurrentTrustDocRow, (), (epoch, envelope, controller_id))

struct GetCurrentTrustSinceRow {
  int64_t epoch = 0;
  Time updated_at{};
  bool operator==(const GetCurrentTrustSinceRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetCurrentTrustSinceRow, (), (epoch, updated_at))

struct GetTrustDocParams {
  std::string org_id;
  int64_t epoch = 0;
};
BOOST_DESCRIBE_STRUCT(GetTrustDocParams, (), (org_id, epoch))

struct GetTrustDocRow {
  int64_t epoch = 0;
  Bytes envelope;
  std::string controller_id;
  std::string state;
  bool operator==(const GetTrustDocRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetTrustDocRow, (), (epoch, envelope, controller_id, state))

struct InsertTrustDocParams {
  std::string org_id;
  int64_t epoch = 0;
  Bytes envelope;
  std::string controller_id;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(InsertTrustDocParams, (), (org_id, epoch, envelope, controller_id, state))

struct PromoteTrustDocParams {
  std::string org_id;
  int64_t epoch = 0;
};
BOOST_DESCRIBE_STRUCT(PromoteTrustDocParams, (), (org_id, epoch))

// The org row.
inline constexpr One<Org, std::string> GetOrg{R"sql(-- name: GetOrg :one
SELECT id, handle, display_name, status, v6_prefix, v4_prefix, anchor_kid, registry_state,
       render_profile, created_at, updated_at, handle_released_at, handle_release_after,
       owner_less, ring
FROM orgs
WHERE id = $1
)sql"};

inline constexpr Exec<InsertOrgParams> InsertOrg{R"sql(-- name: InsertOrg :exec
INSERT INTO orgs (id, handle, display_name, v6_prefix, v4_prefix, render_profile)
VALUES ($1, $2, $3, $4, $5, $6)
)sql"};

inline constexpr Exec<SetOrgAnchorParams> SetOrgAnchor{R"sql(-- name: SetOrgAnchor :exec
UPDATE orgs SET anchor_kid = $2
WHERE id = $1
)sql"};

inline constexpr Exec<SetOrgDisplayNameParams> SetOrgDisplayName{
    R"sql(-- name: SetOrgDisplayName :exec
UPDATE orgs SET display_name = $2
WHERE id = $1
)sql"};

inline constexpr Exec<SetOrgStatusParams> SetOrgStatus{R"sql(-- name: SetOrgStatus :exec
UPDATE orgs SET status = $2
WHERE id = $1
)sql"};

inline constexpr ExecRows<SetOrgV4PrefixParams> SetOrgV4Prefix{
    R"sql(-- name: SetOrgV4Prefix :execrows
UPDATE orgs SET v4_prefix = $2, updated_at = now()
WHERE id = $1 AND v4_prefix IS NULL
)sql"};

// Settings and prefixes.
inline constexpr Many<ListOrgSettingsRow, std::string> ListOrgSettings{
    R"sql(-- name: ListOrgSettings :many
SELECT key, value
FROM org_settings
WHERE org_id = $1
)sql"};

inline constexpr Exec<SetOrgSettingParams> SetOrgSetting{R"sql(-- name: SetOrgSetting :exec
INSERT INTO org_settings (org_id, key, value)
VALUES ($1, $2, $3)
ON CONFLICT (org_id, key) DO UPDATE SET value = EXCLUDED.value
)sql"};

inline constexpr Many<ListPrefixesRow, std::string> ListPrefixes{R"sql(-- name: ListPrefixes :many
SELECT prefix, purpose
FROM prefixes
WHERE org_id = $1
ORDER BY prefix
)sql"};

inline constexpr Exec<InsertPrefixParams> InsertPrefix{R"sql(-- name: InsertPrefix :exec
INSERT INTO prefixes (org_id, prefix, purpose)
VALUES ($1, $2, $3)
)sql"};

// The org generation.
inline constexpr Exec<std::string> InitGeneration{R"sql(-- name: InitGeneration :exec
INSERT INTO generations (org_id, gen)
VALUES ($1, 0)
ON CONFLICT DO NOTHING
)sql"};

inline constexpr One<int64_t, std::string> GetGeneration{R"sql(-- name: GetGeneration :one
SELECT gen
FROM generations
WHERE org_id = $1
)sql"};

// The wall clock at the statement, not the transaction's start: a bump late
// in a long transaction still reflects the time of the bump.
inline constexpr One<int64_t, std::string> BumpGeneration{R"sql(-- name: BumpGeneration :one
UPDATE generations
SET gen = greatest(gen + 1, (extract(epoch from clock_timestamp()) * 1000000)::bigint)
WHERE org_id = $1
RETURNING gen
)sql"};

// Document generations.
inline constexpr One<GetDocGenRow, GetDocGenParams> GetDocGen{R"sql(-- name: GetDocGen :one
SELECT gen, fp
FROM doc_gens
WHERE org_id = $1 AND device_id = $2 AND kind = $3
)sql"};

inline constexpr Many<ListDocGensRow, std::string> ListDocGens{R"sql(-- name: ListDocGens :many
SELECT device_id, kind, fp, updated_at
FROM doc_gens
WHERE org_id = $1
)sql"};

inline constexpr One<int64_t, UpsertDocGenParams> UpsertDocGen{R"sql(-- name: UpsertDocGen :one
INSERT INTO doc_gens (org_id, device_id, kind, gen, fp)
VALUES ($1, $2, $3, (extract(epoch from clock_timestamp()) * 1000000)::bigint, $4)
ON CONFLICT (org_id, device_id, kind) DO UPDATE
SET gen = greatest(doc_gens.gen + 1, (extract(epoch from clock_timestamp()) * 1000000)::bigint),
    fp = EXCLUDED.fp
RETURNING gen
)sql"};

// Trust documents.
inline constexpr One<GetCurrentTrustDocRow, std::string> GetCurrentTrustDoc{
    R"sql(-- name: GetCurrentTrustDoc :one
SELECT epoch, envelope, controller_id
FROM trust_docs
WHERE org_id = $1 AND state = 'current'
)sql"};

inline constexpr One<GetCurrentTrustSinceRow, std::string> GetCurrentTrustSince{
    R"sql(-- name: GetCurrentTrustSince :one
SELECT epoch, updated_at
FROM trust_docs
WHERE org_id = $1 AND state = 'current'
)sql"};

inline constexpr One<GetTrustDocRow, GetTrustDocParams> GetTrustDoc{R"sql(-- name: GetTrustDoc :one
SELECT epoch, envelope, controller_id, state
FROM trust_docs
WHERE org_id = $1 AND epoch = $2
)sql"};

inline constexpr One<int64_t, std::string> GetMaxTrustEpoch{R"sql(-- name: GetMaxTrustEpoch :one
SELECT coalesce(max(epoch), -1)::bigint
FROM trust_docs
WHERE org_id = $1
)sql"};

inline constexpr Exec<InsertTrustDocParams> InsertTrustDoc{R"sql(-- name: InsertTrustDoc :exec
INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state)
VALUES ($1, $2, $3, $4, $5)
)sql"};

inline constexpr Exec<std::string> SupersedeCurrentTrustDoc{
    R"sql(-- name: SupersedeCurrentTrustDoc :exec
UPDATE trust_docs SET state = 'superseded'
WHERE org_id = $1 AND state = 'current'
)sql"};

inline constexpr Exec<PromoteTrustDocParams> PromoteTrustDoc{R"sql(-- name: PromoteTrustDoc :exec
UPDATE trust_docs SET state = 'current'
WHERE org_id = $1 AND epoch = $2
)sql"};

}  // namespace korvel::store::db

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
extern template std::string korvel::json::Marshal(
    std::vector<korvel::store::db::ListOrgSettingsRow> const&);
extern template std::string korvel::json::Marshal(
    std::vector<korvel::store::db::ListPrefixesRow> const&);
