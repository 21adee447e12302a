// The core's registry queries that the shared query files lack: the held copy's
// inserts that skip a row already stored (concurrent syncs store each entry
// once), and the org and zone registration states. Each statement is one typed
// function, written at build time from its text in registry_held_sql.h.
#pragma once

#include <string>

#include "store/conn.h"
#include "store/db/id_codec.h"
#include "store/db/registry.h"

namespace korvel::store::db {

Status InsertRegistryStatementIfAbsent(const Context& ctx, DBTX& db,
                                       const InsertRegistryStatementParams& args);

Status InsertRegistryEntryIfAbsent(const Context& ctx, DBTX& db,
                                   const InsertRegistryEntryParams& args);

// Only an org still unregistered moves; any other state stays.
Result<int64_t> SetOrgRegistryPending(const Context& ctx, DBTX& db, const OrgID& args);

Result<int64_t> SetOrgRegistered(const Context& ctx, DBTX& db, const OrgID& args);

Result<int64_t> SetPendingZonesRegistered(const Context& ctx, DBTX& db, const OrgID& args);

struct KeepSignedStatementParams {
  OrgID org_id;
  std::string id;
  std::string key;    // the detail's member holding the statements
  std::string index;  // the statement's place in it, as text
  std::string envelope_json;
};
BOOST_DESCRIBE_STRUCT(KeepSignedStatementParams, (), (org_id, id, key, index, envelope_json))

// Replaces one unsigned statement of an approval's detail by its signed
// envelope (a JSON string of its bytes).
Result<int64_t> KeepSignedStatement(const Context& ctx, DBTX& db,
                                    const KeepSignedStatementParams& args);

}  // namespace korvel::store::db
