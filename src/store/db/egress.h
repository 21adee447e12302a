// The egress rows', catalog's and gate's statements beyond the shared query
// set: the database clock the gate's window is measured on, the
// predecessor-import test, the anchored-row test of a gateway check-in and the
// guarded writes of rows and catalog entries (each a single statement whose
// WHERE clause re-checks what the caller read, so a writer that skipped the
// egress lock is caught as "no row changed"). Each statement is one typed
// function, written at build time from its text in egress_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/id_codec.h"

namespace korvel::store::db {

// The time of the statement itself, not of the transaction's start.
Result<Time> EgressClockNow(const Context& ctx, DBTX& db);

// An import row of the org that is not detached.
Result<bool> EgressV0Imported(const Context& ctx, DBTX& db, const EmptyIfNone<OrgID>& args);

struct EgressSiteParams {
  EmptyIfNone<OrgID> org_id;
  std::string site_id;
};
BOOST_DESCRIBE_STRUCT(EgressSiteParams, (), (org_id, site_id))

// An active row of the org anchors at the site.
Result<bool> EgressActiveAnchoredAt(const Context& ctx, DBTX& db, const EgressSiteParams& args);

// catalog_ref and cidrs: exactly one is set by the caller.
struct DeclareEgressRowParams {
  EmptyIfNone<OrgID> org_id;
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
Result<int64_t> DeclareEgressRow(const Context& ctx, DBTX& db, const DeclareEgressRowParams& args);

struct SetEgressStatusParams {
  EmptyIfNone<OrgID> org_id;
  std::string name;
  std::string status;
  json::RawJson exit_addrs;
  std::vector<std::string> allowed_from;
};
BOOST_DESCRIBE_STRUCT(SetEgressStatusParams, (), (org_id, name, status, exit_addrs, allowed_from))

// Moves the row to status with these exit addresses, only while its status
// is still one the move is allowed from.
Result<int64_t> SetEgressStatusGuarded(const Context& ctx, DBTX& db,
                                       const SetEgressStatusParams& args);

struct SetEgressScopeParams {
  EmptyIfNone<OrgID> org_id;
  std::string name;
  json::RawJson device_scope;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(SetEgressScopeParams, (), (org_id, name, device_scope, status))

// Replaces the row's scope while its status is still the one read.
Result<int64_t> SetEgressScopeGuarded(const Context& ctx, DBTX& db,
                                      const SetEgressScopeParams& args);

struct InsertEgressCatalogParams {
  EmptyIfNone<OrgID> org_id;
  std::string name;
  std::vector<IPPrefix> cidrs;
  std::string notes;
};
BOOST_DESCRIBE_STRUCT(InsertEgressCatalogParams, (), (org_id, name, cidrs, notes))

// The org's own entry, only when it has none of that name (a shipped entry
// of the name doesn't count); 0 rows when it has.
Result<int64_t> InsertEgressCatalogIfAbsent(const Context& ctx, DBTX& db,
                                            const InsertEgressCatalogParams& args);

}  // namespace korvel::store::db
