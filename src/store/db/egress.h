// The egress rows', catalog's and gate's statements beyond the shared query
// set: the database clock the gate's window is measured on, the
// predecessor-import test, the anchored-row test of a gateway check-in and
// the guarded writes of rows and catalog entries (each a single statement
// whose WHERE clause re-checks what the caller read, so a writer that
// skipped the egress lock is caught as "no row changed").
// Constant descriptors run with Do() of store/db/statement.h.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/statement.h"

namespace korvel::store::db {

// The time of the statement itself, not of the transaction's start.
inline constexpr One<Time> EgressClockNow{R"sql(-- name: EgressClockNow :one
SELECT clock_timestamp()
)sql"};

// An import row of the org that is not detached.
inline constexpr One<bool, std::string> EgressV0Imported{R"sql(-- name: EgressV0Imported :one
SELECT EXISTS (SELECT 1 FROM v0_orgs WHERE org_id = $1 AND state <> 'detached')
)sql"};

struct EgressSiteParams {
  std::string org_id;
  std::string site_id;
};
BOOST_DESCRIBE_STRUCT(EgressSiteParams, (), (org_id, site_id))

// An active row of the org anchors at the site.
inline constexpr One<bool, EgressSiteParams> EgressActiveAnchoredAt{
    R"sql(-- name: EgressActiveAnchoredAt :one
SELECT EXISTS (
  SELECT 1 FROM egress_rows
  WHERE org_id = $1 AND status = 'active' AND $2 = ANY(anchor_sites))
)sql"};

// catalog_ref and cidrs: exactly one is set by the caller.
struct DeclareEgressRowParams {
  std::string org_id;
  std::string name;
  std::optional<std::string> catalog_ref;
  std::optional<std::vector<IPPrefix>> cidrs;
  std::vector<std::string> anchor_sites;
  json::RawJson device_scope;
};
BOOST_DESCRIBE_STRUCT(DeclareEgressRowParams, (),
                      (org_id, name, catalog_ref, cidrs, anchor_sites, device_scope))

// Inserts the row as declared, or overwrites a declared or retired row of
// that name (exit_addrs and created_at stay); 0 rows when the existing row
// is arming or active.
inline constexpr ExecRows<DeclareEgressRowParams> DeclareEgressRow{
    R"sql(-- name: DeclareEgressRow :execrows
INSERT INTO egress_rows (org_id, name, catalog_ref, cidrs, status, anchor_sites, device_scope)
VALUES ($1, $2, $3, $4, 'declared', $5, $6)
ON CONFLICT (org_id, name) DO UPDATE
SET catalog_ref = EXCLUDED.catalog_ref, cidrs = EXCLUDED.cidrs, status = 'declared',
    anchor_sites = EXCLUDED.anchor_sites, device_scope = EXCLUDED.device_scope,
    updated_at = now()
WHERE egress_rows.status IN ('declared', 'retired')
)sql"};

struct SetEgressStatusParams {
  std::string org_id;
  std::string name;
  std::string status;
  json::RawJson exit_addrs;
  std::vector<std::string> allowed_from;
};
BOOST_DESCRIBE_STRUCT(SetEgressStatusParams, (), (org_id, name, status, exit_addrs, allowed_from))

// Moves the row to status with these exit addresses, only while its status
// is still one the move is allowed from.
inline constexpr ExecRows<SetEgressStatusParams> SetEgressStatusGuarded{
    R"sql(-- name: SetEgressStatusGuarded :execrows
UPDATE egress_rows
SET status = $3, exit_addrs = $4, updated_at = now()
WHERE org_id = $1 AND name = $2 AND status = ANY($5::text[])
)sql"};

struct SetEgressScopeParams {
  std::string org_id;
  std::string name;
  json::RawJson device_scope;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(SetEgressScopeParams, (), (org_id, name, device_scope, status))

// Replaces the row's scope while its status is still the one read.
inline constexpr ExecRows<SetEgressScopeParams> SetEgressScopeGuarded{
    R"sql(-- name: SetEgressScopeGuarded :execrows
UPDATE egress_rows
SET device_scope = $3, updated_at = now()
WHERE org_id = $1 AND name = $2 AND status = $4
)sql"};

struct InsertEgressCatalogParams {
  std::string org_id;
  std::string name;
  std::vector<IPPrefix> cidrs;
  std::string notes;
};
BOOST_DESCRIBE_STRUCT(InsertEgressCatalogParams, (), (org_id, name, cidrs, notes))

// The org's own entry, only when it has none of that name (a shipped entry
// of the name doesn't count); 0 rows when it has.
inline constexpr ExecRows<InsertEgressCatalogParams> InsertEgressCatalogIfAbsent{
    R"sql(-- name: InsertEgressCatalogIfAbsent :execrows
INSERT INTO egress_catalog (org_id, name, cidrs, notes)
VALUES ($1, $2, $3, $4)
ON CONFLICT DO NOTHING
)sql"};

}  // namespace korvel::store::db
